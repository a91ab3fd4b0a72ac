/*
 * Runs many HTTP/2 exchanges over one connection by driving an nghttp2 client session from two
 * coroutines. The read loop feeds received bytes to the session, whose callbacks update per-stream
 * state and wake the exchanges waiting on it. The write loop pulls frames out of the session into
 * out_ and writes them to the connection, sleeping when there is nothing to send. RoundTrip
 * submits a request as a new stream and hands the rest to RunMuxExchange. Submitting to the
 * session only queues work, so steps such as a reset or newly queued body data end with
 * wakeWriter.
 */
#include "lib/http/h2/h2_client_conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/base/format.h"
#include "lib/http/buffers.h"
#include "lib/http/errors.h"
#include "lib/http/status.h"

namespace ferni::lib::http {

namespace detail {

namespace {

namespace asio = boost::asio;

// Also the capacity above which the write loop frees out_ before it sleeps.
constexpr std::size_t kReadChunk = 16 * 1024;
// An output batch stops growing here (one frame may go past it).
constexpr std::size_t kOutHigh = 64 * 1024;
// Request body bytes read ahead of the session, per stream.
constexpr std::size_t kBodyHigh = 64 * 1024;
// Response body bytes the server may send ahead of the caller's reads.
constexpr int32_t kStreamWindow = 2 << 20;
// Four times the stream window (8 MiB against 2 MiB), so one response that nobody reads can hold
// back at most a quarter of the connection.
constexpr int32_t kConnWindow = 8 << 20;
// Streams at once, whatever the server allows.
constexpr uint32_t kMaxStreams = 1000;

// The result only points at name and value, so both must stay alive until nghttp2 has copied them
// in the submit call. The casts are there because nghttp2_nv has non-const pointers.
nghttp2_nv nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One exchange on the connection.
struct H2ClientStream : MuxStream {
  // Stays 0 until the request is submitted; HTTP/2 keeps stream 0 for the connection itself.
  int32_t id = 0;
  // Request body bytes waiting for the session.
  std::string out;
  // Bytes of out before this offset have already gone to the session, so out.size() - out_off are
  // still waiting. Moving an offset saves shifting the string after each read.
  std::size_t out_off = 0;
  // Set when readBody has paused the stream. nghttp2 does not ask for body data again until
  // QueueBody resumes it.
  bool data_deferred = false;
};

// The session's callbacks, with the connection as user data.
struct H2ClientCallbacks {
  static H2ClientConn& conn(void* user) { return *static_cast<H2ClientConn*>(user); }
  // Null when nghttp2 has no such stream or no user data for it, so the callbacks check before
  // use.
  static H2ClientStream* stream(nghttp2_session* session, int32_t id) {
    return static_cast<H2ClientStream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // On WOULDBLOCK nghttp2 keeps the frame and ends its send pass without an error; the write loop
  // then writes the batch and asks again. The size is checked before the append: with 65,000 bytes
  // held, a 16,393-byte frame is still taken and the batch ends at 81,393.
  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    H2ClientConn& c = conn(user);
    if (c.out_.size() >= kOutHigh) return NGHTTP2_ERR_WOULDBLOCK;
    c.out_.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }

  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2ClientStream*>(source->ptr);
    const std::size_t avail = s->out.size() - s->out_off;
    // An empty buffer is not the end of the body while out_done is unset. Deferring parks this
    // stream's DATA and lets other streams go on.
    if (avail == 0 && !s->out_done) {
      s->data_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(avail, length);
    std::memcpy(buf, s->out.data() + s->out_off, n);
    s->out_off += n;
    if (s->out_off == s->out.size()) {
      s->out.clear();
      s->out_off = 0;
    }
    // Bytes have left the buffer, so a sender held back by BodyRoom can look again.
    s->out_wait.Wake();
    // The read that takes the last bytes also carries the end mark when out_done is already set,
    // so no empty DATA frame has to follow.
    if (s->out.empty() && s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // finishExchange clears req, so it can be null here.
      if (s->req && !s->req->trailer.Empty()) {
        std::vector<nghttp2_nv> fields;
        for (const Header::Field& f : s->req->trailer.Fields())
          if (!f.placeholder && ValidHeaderFieldValue(f.value)) fields.push_back(nv(f.name, f.value));
        // With trailers to send, the HEADERS frame that carries them must end the stream, so the
        // last DATA frame must not. If no field passed the check, DATA ends the stream as usual.
        if (!fields.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          nghttp2_submit_trailer(session, id, fields.data(), fields.size());
        }
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Until the final head is in, each HEADERS block starts from nothing, so fields of an interim
    // 1xx answer do not mix with the real response. Once head_done is set, a further block is the
    // trailer and must leave the head alone.
    if (H2ClientStream* s = stream(session, frame->hd.stream_id); s && !s->head_done) {
      s->status = 0;
      s->fields.Clear();
    }
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2ClientStream* s = stream(session, frame->hd.stream_id);
    if (!s) return 0;
    s->OnField(std::string_view(reinterpret_cast<const char*>(name), namelen),
               std::string_view(reinterpret_cast<const char*>(value), valuelen), conn(user).max_header_bytes_);
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2ClientConn& c = conn(user);
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // The server may allow more streams now.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
          asio::post(c.ex_, [weak = c.weak_from_this()] {
            // Posted so that it does not run nested inside nghttp2's receive call. By the time it
            // runs the connection may be gone or full again, hence the weak pointer and the second
            // check.
            if (auto self = weak.lock(); self && self->CanTakeRequest()) self->NotifyAvailable();
          });
        break;
      case NGHTTP2_GOAWAY:
        // Makes Closed() true, which stops new requests, but leaves closed_ unset: both loops keep
        // running so that streams the server did accept can finish.
        c.goaway_ = true;
        c.goaway_last_ = frame->goaway.last_stream_id;
        c.markUnusable();
        break;
      case NGHTTP2_DATA:
        // nghttp2 reports the frame after its data chunks, so the bytes are already with the
        // stream when end is set.
        if (H2ClientStream* s = stream(session, frame->hd.stream_id); s && end) {
          s->end = true;
          s->body_wait.Wake();
        }
        break;
      case NGHTTP2_HEADERS: {
        H2ClientStream* s = stream(session, frame->hd.stream_id);
        if (!s) break;
        // A bad head costs only this stream; the other exchanges on the connection carry on.
        if (Error err = s->OnHead(end)) c.abort(*s, NGHTTP2_CANCEL, std::move(err));
        break;
      }
      default:
        break;
    }
    return 0;
  }

  // Automatic window updates are off, so received bytes count against the flow control windows
  // until they are consumed.
  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2ClientStream* s = stream(session, id);
    if (!s || s->finished) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(session, id, len);
      conn(user).wakeWriter();
      return 0;
    }
    s->OnData(data, len);
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
    H2ClientConn& c = conn(user);
    H2ClientStream* s = stream(session, id);
    if (!s) return 0;
    s->closed = true;
    if (!s->end && !s->err) {
      // A refused stream, or one past the server's GOAWAY, was never
      // processed: the request may go elsewhere.
      const bool unprocessed = code == NGHTTP2_REFUSED_STREAM || (c.goaway_ && id > c.goaway_last_);
      // With goaway_last_ at 5, a reset of stream 7 gives a retryable error, while a reset of
      // stream 5 does so only with REFUSED_STREAM.
      Error err = Errorf("http2: stream %d reset: %s", id, nghttp2_http2_strerror(code));
      s->err = unprocessed ? RetryableConnError(std::move(err)) : std::move(err);
    }
    s->wakeAll();
    // Must come last: the map may hold the final reference to s.
    c.streams_.erase(id);
    return 0;
  }
};

// ---------------------------------------------------------------------------

H2ClientConn::H2ClientConn(ClientConnSetup setup, std::string protocol)
    : conn_(std::move(setup.conn)),
      tls_(std::move(setup.tls)),
      preread_(std::move(setup.preread)),
      max_header_bytes_(setup.max_response_header_bytes > 0 ? setup.max_response_header_bytes : (1 << 20)),
      protocol_(std::move(protocol)),
      ex_(conn_->Executor()) {}

// Each loop holds a shared_ptr to the connection, so this runs only after both have ended.
// session_ is still null if Start never ran.
H2ClientConn::~H2ClientConn() {
  if (conn_) conn_->Close();
  if (session_) nghttp2_session_del(session_);
}

// The object must already be owned by a shared_ptr, because shared_from_this supplies the
// reference that each loop keeps.
void H2ClientConn::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, &H2ClientCallbacks::send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2ClientCallbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2ClientCallbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2ClientCallbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2ClientCallbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2ClientCallbacks::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as the caller reads response bodies.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<std::size_t>(max_header_bytes_, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The initial window in SETTINGS applies to streams only. The connection's own window, addressed
  // as stream 0, starts at 65,535 bytes and has to be raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  auto self = shared_from_this();
  // No lock guards session_, out_ or the streams, so code that touches them must not run at the
  // same time as these loops.
  asio::co_spawn(ex_, readLoop(self), asio::detached);
  asio::co_spawn(ex_, writeLoop(self), asio::detached);
}

// Needs Start to have run, since it queries session_. The lower limit wins: a server that allows
// 100 streams gets 100, one that allows 5000 gets 1000.
bool H2ClientConn::CanTakeRequest() const {
  if (Closed() || !nghttp2_session_check_request_allowed(session_)) return false;
  const uint32_t limit =
      std::min(nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), kMaxStreams);
  return static_cast<uint32_t>(active_) < limit;
}

void H2ClientConn::markUnusable() { NotifyClosedLater(weak_from_this()); }

void H2ClientConn::Close() {
  if (closed_) return;
  lost(Error("http2: connection closed by the transport"));
  NotifyClosedOnce();
}

// closed_ is set first, so the first reason wins and a later call, such as from a read that fails
// because conn_ was closed, does nothing. lost_ keeps that reason for requests that arrive
// afterwards, and the wake lets the write loop see closed_ and end.
void H2ClientConn::lost(Error why) {
  if (closed_) return;
  closed_ = true;
  lost_ = why;
  if (conn_) conn_->Close();
  FailStreams(streams_, why);
  wakeWriter();
  markUnusable();
}

// An error already on the stream is kept, as it is the earlier cause. The reset is only queued
// here, and s stays in streams_ until onStreamClose removes it.
void H2ClientConn::abort(H2ClientStream& s, uint32_t code, Error why) {
  if (!s.err) s.err = std::move(why);
  if (!s.closed && !closed_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    wakeWriter();
  }
  s.wakeAll();
}

void H2ClientConn::finishExchange(H2ClientStream& s) {
  // Keeps active_ from being lowered twice for one exchange.
  if (s.finished) return;
  s.finished = true;
  s.ctx_watch.Stop();
  s.req = nullptr;
  // The answer is complete but the request is still going out: the server
  // wants no more of it.
  if (!s.out_done && !s.closed) abort(s, NGHTTP2_CANCEL, Error("http2: response ended before the request body"));
  const std::size_t unread = s.in.size() - s.in_off;
  if (unread > 0 && !s.closed && !closed_) nghttp2_session_consume(session_, s.id, unread);
  // The swap releases the memory at once, where clear would keep the capacity for as long as the
  // stream object lives.
  std::string().swap(s.in);
  s.in_off = 0;
  --active_;
  wakeWriter();
  if (CanTakeRequest())
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->CanTakeRequest()) self->NotifyAvailable();
    });
}

async::Task<void> H2ClientConn::readLoop(std::shared_ptr<H2ClientConn> self) {
  (void)self;
  auto receive = [this](const char* data, std::size_t n) {
    // The callbacks run inside this call, so stream state is up to date when it returns. It can
    // also queue replies such as SETTINGS or PING acknowledgements, which is why the writer is
    // woken.
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    if (rv < 0) lost(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv))));
    wakeWriter();
  };
  // These bytes came before anything ReadSome will return, and HTTP/2 frames only parse in order.
  if (!preread_.empty()) receive(preread_.data(), preread_.size());
  std::string().swap(preread_);
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (!closed_) {
    Result<std::size_t> n = co_await conn_->ReadSome(std::span<char>(buf.get(), kReadChunk));
    if (!n.ok()) {
      lost(Is(n.error(), ErrEOF()) ? Error("http2: server closed the connection") : n.error());
      break;
    }
    receive(buf.get(), *n);
  }
}

async::Task<void> H2ClientConn::writeLoop(std::shared_ptr<H2ClientConn> self) {
  (void)self;
  while (!closed_) {
    if (nghttp2_session_send(session_) != 0) {
      lost(Error("http2: session failed"));
      break;
    }
    if (!out_.empty()) {
      // out_ must not change while the write is pending. That holds because only
      // nghttp2_session_send appends to it, and only this loop calls that.
      Error err = co_await conn_->Write(std::span<const char>(out_));
      out_.clear();
      if (err) {
        lost(err);
        break;
      }
      // The session may have stopped at kOutHigh or been given more work during the write, so the
      // loop sleeps only after a pass that produced nothing.
      continue;
    }
    // nghttp2 wants neither direction once the session is over, for example when the last stream
    // ends after a GOAWAY.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      lost(goaway_ ? Error("http2: server sent GOAWAY and closed the connection") : Error("http2: session ended"));
      break;
    }
    if (out_.capacity() > kReadChunk) std::string().swap(out_);
    co_await write_wake_.Until(ex_, kNoDeadline);
  }
}

async::Task<Result<ResponsePtr>> H2ClientConn::RoundTrip(Request& req, const ExchangeOptions& opts) {
  auto self = shared_from_this();
  if (Error err = CanStart(req, Closed(), lost_, "http2: connection not usable")) co_return err;

  // The head.
  Result<MuxRequestHead> head = RequestHead(req);
  if (!head.ok()) co_return head.error();
  const std::string& method = head->method;
  const std::string& authority = head->authority;
  const std::string& path = head->path;
  const bool extended_connect = method == "CONNECT" && req.header.Has(":protocol");
  const std::string scheme = req.url.scheme.empty() ? (tls_ ? "https" : "http") : req.url.scheme;
  // These entries point into head, scheme and storage, which therefore have to outlive the submit
  // call.
  std::vector<nghttp2_nv> fields{nv(":method", method), nv(":authority", authority)};
  // A plain CONNECT carries only :method and :authority. The extended form, marked by :protocol,
  // needs :scheme and :path as well.
  if (method != "CONNECT" || extended_connect) {
    fields.push_back(nv(":scheme", scheme));
    fields.push_back(nv(":path", path));
  }
  const bool has_body = HasRequestBody(req);
  std::string storage;
  if (Error err = RequestFields(req, opts, has_body, storage,
                                [&](std::string_view n, std::string_view v) { fields.push_back(nv(n, v)); }))
    co_return err;

  auto s = std::make_shared<H2ClientStream>();
  PrepareMuxStream(*s, req, method, has_body);
  nghttp2_data_provider provider;
  provider.source.ptr = s.get();
  provider.read_callback = &H2ClientCallbacks::readBody;
  // Without a provider nghttp2 ends the stream with the request's HEADERS frame.
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), has_body ? &provider : nullptr, s.get());
  if (id < 0) {
    // Stream ids are never reused, so once they run out this connection can take no more requests.
    // Nothing was sent, which makes the error retryable.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) markUnusable();
    co_return RetryableConnError(Errorf("http2: %s", nghttp2_strerror(id)));
  }
  s->id = id;
  // nghttp2 holds only a raw pointer to the stream; this entry keeps the object alive until
  // onStreamClose.
  streams_.emplace(id, s);
  ++active_;
  co_return co_await RunMuxExchange(self, s, req, opts, "http2: stream closed before the response", "HTTP/2.0", 2);
}

// Tested before a piece is added, so the buffer can pass the mark by one piece: 65,000 waiting
// bytes still leave room, 65,536 do not.
bool H2ClientConn::BodyRoom(const MuxStream& ms) const {
  const auto& s = static_cast<const H2ClientStream&>(ms);
  return s.out.size() - s.out_off < kBodyHigh;
}

void H2ClientConn::QueueBody(MuxStream& ms, const char* data, std::size_t n) {
  auto& s = static_cast<H2ClientStream&>(ms);
  if (n > 0) {
    if (s.out_off == s.out.size()) {
      s.out.clear();
      s.out_off = 0;
    }
    s.out.append(data, n);
  }
  // Runs for n == 0 too: a call without data lets a parked readBody run again and find out_done
  // set.
  if (s.data_deferred && !s.closed && !closed_) {
    s.data_deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  wakeWriter();
}

void H2ClientConn::FinishExchange(MuxStream& s) { finishExchange(static_cast<H2ClientStream&>(s)); }

void H2ClientConn::CancelExchange(MuxStream& s, Error why) {
  abort(static_cast<H2ClientStream&>(s), NGHTTP2_CANCEL, std::move(why));
}

void H2ClientConn::BodyConsumed(MuxStream& ms, std::size_t n) {
  auto& s = static_cast<H2ClientStream&>(ms);
  if (s.closed || closed_) return;
  nghttp2_session_consume(session_, s.id, n);
  wakeWriter();
}

}  // namespace detail

namespace {

async::Task<Result<ClientConnPtr>> newH2ClientConn(std::string protocol, ClientConnSetup setup) {
  auto c = std::make_shared<detail::H2ClientConn>(std::move(setup), std::move(protocol));
  c->Start();
  co_return ClientConnPtr(std::move(c));
}

}  // namespace

// Both names build the same connection; only the reported protocol differs.
void RegisterH2Client() {
  RegisterClientProtocol("h2", [](async::Ctx, ClientConnSetup setup) { return newH2ClientConn("h2", std::move(setup)); });
  RegisterClientProtocol("h2c", [](async::Ctx, ClientConnSetup setup) { return newH2ClientConn("h2c", std::move(setup)); });
}

}  // namespace ferni::lib::http
