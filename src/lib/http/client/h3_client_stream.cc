// HTTP/3 client request streams: the request head and body going out, the
// response head, body and trailers coming back, resets and GOAWAY.

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/buffers.h"
#include "lib/http/client/h3_client_internal.h"
#include "lib/http/errors.h"
#include "lib/http/h3/quic_io.h"

namespace ferni::lib::http::detail {

namespace {

namespace asio = boost::asio;

// Request body bytes queued ahead of what the server acknowledged, per stream.
constexpr std::size_t kBodyHigh = 256 * 1024;

H3ClientStream* S(void* sud) { return static_cast<H3ClientStream*>(sud); }
H3ClientConn& C(void* ud) { return *static_cast<H3ClientConn*>(ud); }

}  // namespace

// nghttp3 calls these with the connection as ud and, for a request stream, the H3ClientStream
// given at submit as sud. A failure of one exchange is stored in its err and its waiters are
// woken, while the callback still returns 0: a non-zero return is a fatal error for the whole
// HTTP/3 connection and would take the other streams with it.
struct H3StreamCallbacks {
  static int acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
    H3ClientStream* s = S(sud);
    if (!s) return 0;
    h3::AckChunks(s->out, s->handed, s->front_acked, s->out_bytes, len);
    // Acknowledged chunks make room under kBodyHigh, so a body writer that BodyRoom held back may
    // go on.
    s->out_wait.Wake();
    return 0;
  }

  static int streamClose(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
    H3ClientConn& c = C(ud);
    if (H3ClientStream* s = S(sud)) {
      s->closed = true;
      // The first cause wins: a response that ended cleanly or already failed keeps that outcome,
      // and the close code is not looked at.
      if (!s->end && !s->err) {
        Error err = H3StreamError(id, code, true);
        // The server did no work on a rejected stream or on one at or past the GOAWAY id, so the
        // request may be sent again elsewhere. With goaway_id_ 8, streams 8 and 12 get a retryable
        // error, while stream 4 may have been acted on and gets the plain one.
        const bool unprocessed = code == NGHTTP3_H3_REQUEST_REJECTED || (c.goaway_ && id >= c.goaway_id_);
        s->err = unprocessed ? RetryableConnError(std::move(err)) : std::move(err);
      }
      s->wakeAll();
    }
    // Comes last because the map may hold the final reference to the stream that s points to.
    c.streams_.erase(id);
    return 0;
  }

  static int recvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void* sud) {
    H3ClientConn& c = C(ud);
    H3ClientStream* s = S(sud);
    if (!s || s->finished) {
      // Nobody reads it: the window opens at once.
      ngtcp2_conn_extend_max_stream_offset(c.Q(), id, len);
      ngtcp2_conn_extend_max_offset(c.Q(), len);
      return 0;
    }
    // No window is opened here. nghttp3 leaves body bytes out of what it reports as consumed, so
    // the credit waits for BodyConsumed, and a slow reader thereby holds the server back.
    s->OnData(data, len);
    return 0;
  }

  // Reports bytes nghttp3 had held back, as when a stream waited for QPACK table updates, and has
  // now used itself. No body reader will ever account for them, so both windows open here.
  static int deferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
    H3ClientConn& c = C(ud);
    ngtcp2_conn_extend_max_stream_offset(c.Q(), id, n);
    ngtcp2_conn_extend_max_offset(c.Q(), n);
    return 0;
  }

  static int beginHeaders(nghttp3_conn*, int64_t, void*, void* sud) {
    // Until the head is done, a new header block starts from nothing, so fields of an interim 1xx
    // response do not mix into the next one.
    if (H3ClientStream* s = S(sud); s && !s->head_done) {
      s->status = 0;
      s->fields.Clear();
    }
    return 0;
  }

  static int recvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                        void* sud) {
    H3ClientStream* s = S(sud);
    if (!s) return 0;
    // The views borrow nghttp3's buffers and no reference is taken, so they hold only for the
    // length of this call.
    const nghttp3_vec nb = nghttp3_rcbuf_get_buf(name), vb = nghttp3_rcbuf_get_buf(value);
    s->OnField(std::string_view(reinterpret_cast<const char*>(nb.base), nb.len),
               std::string_view(reinterpret_cast<const char*>(vb.base), vb.len), C(ud).opts_.max_response_header_bytes);
    return 0;
  }

  static int endHeaders(nghttp3_conn*, int64_t, int fin, void* ud, void* sud) {
    H3ClientStream* s = S(sud);
    if (!s) return 0;
    // A bad head resets this stream alone; the connection goes on serving the others.
    if (Error err = s->OnHead(fin != 0)) C(ud).Abort(*s, NGHTTP3_H3_MESSAGE_ERROR, std::move(err));
    return 0;
  }

  static int endStream(nghttp3_conn*, int64_t, void*, void* sud) {
    if (H3ClientStream* s = S(sud)) {
      // Set before the wake-ups so that waiters see it, and so that the later streamClose does not
      // turn a complete response into an error.
      s->end = true;
      s->body_wait.Wake();
      s->head_wait.Wake();
    }
    return 0;
  }

  static int stopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    if (ngtcp2_conn_shutdown_stream_read(C(ud).Q(), id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int resetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    if (ngtcp2_conn_shutdown_stream_write(C(ud).Q(), id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // GOAWAY: streams from id on will not be served.
  static int shutdown(nghttp3_conn*, int64_t id, void* ud) {
    H3ClientConn& c = C(ud);
    c.goaway_ = true;
    // A server may announce a high id first and a lower one later; the latest counts, here and in
    // streamClose. Streams below it run on to their normal end.
    c.goaway_id_ = id;
    for (auto& [sid, s] : c.streams_)
      if (sid >= id && !s->err) {
        s->err = RetryableConnError(Error("http3: server sent GOAWAY before serving the request"));
        s->wakeAll();
      }
    c.markUnusable();
    // With exchanges still running, the last FinishExchange closes the connection instead. The
    // close is posted because nghttp3 is still inside this callback and must not be torn down
    // under it.
    if (c.active_ == 0)
      asio::post(c.ex_, [weak = c.weak_from_this()] {
        if (auto self = weak.lock(); self && self->active_ == 0) self->Close();
      });
    return 0;
  }

  // The request body, as nghttp3 asks for it.
  static nghttp3_ssize readBody(nghttp3_conn* h3, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                void*, void* sud) {
    // Hands out queued chunks without copying, which is why they stay in out until acked. The
    // result is the number of vec entries filled, not bytes.
    H3ClientStream* s = S(sud);
    if (!s) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    const size_t n = h3::HandChunks(s->out, s->handed, vec, veccnt);
    // EOF needs both the writer's end and the last chunk handed over. With 3 chunks queued and
    // handed at 2 after a short vec, the flag stays off and the next call brings the third chunk
    // together with EOF.
    if (s->out_done && s->handed == s->out.size()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      // req is null once FinishExchange ran. The trailer is read only at this point, so values
      // filled in while the body was being produced are included.
      if (s->req && !s->req->trailer.Empty() && !s->trailers_sent) {
        s->trailers_sent = true;
        std::vector<std::pair<std::string, std::string>> fields;
        for (const Header::Field& f : s->req->trailer.Fields())
          if (!f.placeholder && ValidHeaderFieldName(f.name) && ValidHeaderFieldValue(f.value))
            fields.emplace_back(ToLowerASCII(f.name), f.value);
        std::vector<nghttp3_nv> nva;
        for (const auto& [k, v] : fields) nva.push_back(h3::MakeNv(k, v));
        // After a successful submit the trailers end the stream, so the body's EOF must not. If no
        // field is left or the submit fails, the body ends the stream as usual.
        if (!nva.empty() && nghttp3_conn_submit_trailers(h3, id, nva.data(), nva.size()) == 0)
          *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      // nghttp3 stops asking for this stream until it is resumed; the flag tells QueueBody that a
      // resume is due.
      s->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

nghttp3_callbacks H3ClientStreamCallbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3StreamCallbacks::acked;
  cb.stream_close = H3StreamCallbacks::streamClose;
  cb.recv_data = H3StreamCallbacks::recvData;
  cb.deferred_consume = H3StreamCallbacks::deferredConsume;
  cb.begin_headers = H3StreamCallbacks::beginHeaders;
  cb.recv_header = H3StreamCallbacks::recvHeader;
  cb.end_headers = H3StreamCallbacks::endHeaders;
  // Trailer fields take the same path as head fields, and nothing passed along tells the two
  // apart.
  cb.recv_trailer = H3StreamCallbacks::recvHeader;
  cb.end_stream = H3StreamCallbacks::endStream;
  cb.stop_sending = H3StreamCallbacks::stopSending;
  cb.reset_stream = H3StreamCallbacks::resetStream;
  cb.shutdown = H3StreamCallbacks::shutdown;
  return cb;
}

// ---------------------------------------------------------------------------

void H3ClientConn::BodyConsumed(MuxStream& ms, std::size_t n) {
  auto& s = static_cast<H3ClientStream&>(ms);
  if (closed_ || !conn_ || n == 0) return;
  // The connection's window opens whether or not the stream is still open.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  // The wider windows reach the server only in a packet, and without one it could stay blocked.
  ScheduleSend();
}

void H3ClientConn::Abort(MuxStream& ms, uint64_t code, Error why) {
  auto& s = static_cast<H3ClientStream&>(ms);
  // An earlier error is the real cause and is kept. The reset below needs an opened stream, as id
  // is -1 until RoundTrip opens one, but the waiters are woken in every case.
  if (!s.err) s.err = std::move(why);
  if (!s.closed && !closed_ && conn_ && s.id >= 0) {
    ngtcp2_conn_shutdown_stream(conn_, s.id, code);
    ScheduleSend();
  }
  s.wakeAll();
}

void H3ClientConn::CancelExchange(MuxStream& s, Error why) { Abort(s, NGHTTP3_H3_REQUEST_CANCELLED, std::move(why)); }

bool H3ClientConn::BodyRoom(const MuxStream& s) const {
  // A soft limit, tested before queueing and not by QueueBody: at 262143 bytes there is still
  // room, and a chunk of 65536 then brings the total to 327679.
  return static_cast<const H3ClientStream&>(s).out_bytes < kBodyHigh;
}

void H3ClientConn::QueueBody(MuxStream& ms, const char* data, std::size_t n) {
  auto& s = static_cast<H3ClientStream&>(ms);
  // An empty call queues nothing but still resumes a deferred stream, which lets readBody notice
  // out_done and send the end.
  if (n > 0) {
    s.out.emplace_back(data, n);
    s.out_bytes += n;
  }
  if (s.deferred && !s.closed && h3_) {
    s.deferred = false;
    nghttp3_conn_resume_stream(h3_, s.id);
  }
  ScheduleSend();
}

void H3ClientConn::FinishExchange(MuxStream& ms) {
  auto& s = static_cast<H3ClientStream&>(ms);
  if (s.finished) return;
  // Guards the count below against a second call, and makes recvData credit late body bytes at
  // once instead of storing them.
  s.finished = true;
  s.ctx_watch.Stop();
  s.req = nullptr;
  // The answer is complete while the request is still going out: the
  // server wants no more of it.
  if (!s.out_done && !s.closed && !closed_ && conn_) {
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, NGHTTP3_H3_NO_ERROR);
    ScheduleSend();
  }
  // Bytes received but never read still occupy the connection's window: with 1000 in the buffer
  // and 600 read, 400 are given back. Skipping this would slowly starve the other streams.
  BodyConsumed(s, s.in.size() - s.in_off);
  // Swapping releases the memory, where clear() could keep the capacity for as long as the stream
  // object lives.
  std::string().swap(s.in);
  s.in_off = 0;
  --active_;
  if (goaway_ && active_ == 0) {
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->active_ == 0) self->Close();
    });
    return;
  }
  if (CanTakeRequest())
    asio::post(ex_, [weak = weak_from_this()] {
      // Asked again because another request may have taken the free place before this runs.
      if (auto self = weak.lock(); self && self->CanTakeRequest()) self->NotifyAvailable();
    });
}

async::Task<Result<ResponsePtr>> H3ClientConn::RoundTrip(Request& req, const ExchangeOptions& opts) {
  // Keeps the connection alive across the suspensions below.
  auto self = shared_from_this();
  if (Error err = CanStart(req, Closed(), lost_, "http3: connection not usable")) co_return err;
  const async::Ctx& ctx = req.Context();

  Result<MuxRequestHead> head = RequestHead(req);
  if (!head.ok()) co_return head.error();
  const std::string& method = head->method;
  const std::string& authority = head->authority;
  const std::string& path = head->path;
  const std::string scheme = req.url.scheme.empty() ? "https" : req.url.scheme;
  const bool has_body = HasRequestBody(req);

  // The head's fields, names in lower case.
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", method}, {":scheme", scheme}, {":authority", authority}, {":path", path}};
  std::string storage;
  if (Error err = RequestFields(req, opts, has_body, storage, [&](std::string_view n, std::string_view v) {
        fields.emplace_back(ToLowerASCII(n), std::string(v));
      }))
    co_return err;

  // Early data carries only what may be replayed: the rest waits for the
  // handshake.
  if (!handshake_done_ && (has_body || !IsSafeMethod(method)))
    if (Error err = co_await awaitHandshake(ctx)) co_return RetryableConnError(err);
  // The wait for the handshake may have let the connection close or fill up, so its state is
  // checked anew. Nothing of this request has been sent yet, hence the retryable error.
  if (Closed() || !h3_ || !CanTakeRequest())
    co_return RetryableConnError(lost_ ? lost_ : Error("http3: connection not usable"));

  auto s = std::make_shared<H3ClientStream>();
  PrepareMuxStream(*s, req, method, has_body);
  int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0)
    co_return RetryableConnError(Errorf("http3: %s", ngtcp2_strerror(rv)));
  s->id = id;
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  // Each entry points into fields, which must stay unchanged until the submit returns.
  for (const auto& [k, v] : fields) nva.push_back(h3::MakeNv(k, v));
  nghttp3_data_reader reader{H3StreamCallbacks::readBody};
  // Without a reader the head itself ends the stream. nghttp3 keeps s as a bare pointer; the entry
  // in streams_ keeps the object alive until streamClose.
  if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), has_body ? &reader : nullptr, s.get());
      rv != 0) {
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_INTERNAL_ERROR);
    co_return Errorf("http3: %s", nghttp3_strerror(rv));
  }
  // Nothing suspends between opening the stream and this point, so other work on the loop never
  // meets an opened stream that is not registered. FinishExchange takes the count back.
  streams_.emplace(id, s);
  ++active_;
  co_return co_await RunMuxExchange(self, s, req, opts, "http3: stream closed before the response", "HTTP/3.0", 3);
}

}  // namespace ferni::lib::http::detail
