// HTTP/3 request streams: nghttp3's callbacks, the request body and the
// response writer.
#include "lib/base/format.h"
#include "lib/http/decimal.h"
#include "lib/http/errors.h"
#include "lib/http/h3/h3_internal.h"
#include "lib/http/sniff.h"
#include "lib/http/status.h"

namespace ferni::lib::http::h3::detail {

using http::detail::AppendDateLine;
using http::detail::kWriteBufferSize;
using http::detail::TakeQueued;

// nghttp3 passes the connection as user data and, as stream data, the pointer set in
// h3BeginHeaders. That pointer is null for a stream without a Stream object, so it is checked
// before use. Returning 0 lets nghttp3 go on.
struct H3Callbacks {
  static Conn& C(void* user_data) { return *static_cast<Conn*>(user_data); }
  static Stream* S(void* stream_user_data) { return static_cast<Stream*>(stream_user_data); }

  // Sent bytes stay in the queue until the client acknowledges them, since a lost packet may need
  // them again. Each acknowledgement may make room for a Write that waits on a full queue.
  static int h3Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
    Stream* s = S(sud);
    if (!s) return 0;
    AckChunks(s->out, s->handed, s->front_acked, s->out_bytes, len);
    s->write_wait.Wake();
    return 0;
  }

  static int h3StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
    Conn& c = C(ud);
    if (Stream* s = S(sud)) {
      // Closed with a code we did not reset it with: the client's.
      if (!s->closed && code != NGHTTP3_H3_NO_ERROR) s->PeerEnded(code);
      s->closed = true;
      s->CancelCtx();
      s->read_wait.Wake();
      s->write_wait.Wake();
    }
    // The erase may destroy the stream, so everything that touches s comes before it. A running
    // handler was given its own shared_ptr in h3EndHeaders.
    c.streams_.erase(id);
    // Not from inside the packet being read.
    if (c.shutdown_) asio::post(c.ex_, [self = c.shared_from_this()] { self->maybeFinishShutdown(); });
    return 0;
  }

  static int h3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void* sud) {
    Conn& c = C(ud);
    Stream* s = S(sud);
    // Payload that nobody will read is credited back to both flow-control windows at once.
    // Buffered payload is credited only by Stream::Consumed as the handler takes it, so a slow
    // handler slows the client.
    if (!s || s->handler_done || s->body_closed) {
      // Nobody will read it.
      ngtcp2_conn_extend_max_stream_offset(c.conn_, id, len);
      ngtcp2_conn_extend_max_offset(c.conn_, len);
      return 0;
    }
    // Once all buffered bytes are read, the buffer restarts at the front, so the part already read
    // does not pile up.
    if (s->in_off == s->in.size()) {
      s->in.clear();
      s->in_off = 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->read_wait.Wake();
    return 0;
  }

  // Credits bytes that nghttp3 had received earlier but could only process now, for example while
  // a header block waited for QPACK table entries.
  static int h3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
    Conn& c = C(ud);
    ngtcp2_conn_extend_max_stream_offset(c.conn_, id, n);
    ngtcp2_conn_extend_max_offset(c.conn_, n);
    return 0;
  }

  static int h3BeginHeaders(nghttp3_conn* h3, int64_t id, void* ud, void*) {
    Conn& c = C(ud);
    const H3Options& o = c.Server().Options();
    auto s = std::make_shared<Stream>(c, id, o.max_header_bytes ? o.max_header_bytes : (1 << 20),
                                      c.Server().HTTP().Options().max_header_count);
    // nghttp3 gets a raw pointer and streams_ keeps the ownership, so get() has to come before the
    // move below.
    nghttp3_conn_set_stream_user_data(h3, id, s.get());
    c.streams_[id] = std::move(s);
    return 0;
  }

  static int h3RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                          void* sud) {
    Stream* s = S(sud);
    if (!s) return 0;
    // These views borrow nghttp3's buffers, which may go away after the callback; whatever is kept
    // must be copied.
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string_view nv(reinterpret_cast<const char*>(n.base), n.len), vv(reinterpret_cast<const char*>(v.base), v.len);
    if (s->in_trailers) {
      // Pseudo-headers and malformed trailer fields are dropped without failing the request. The
      // size is tested before adding, so the hundredth field is kept and the next one is dropped.
      if (!nv.empty() && nv[0] != ':' && ValidHeaderFieldName(nv) && ValidHeaderFieldValue(vv) &&
          s->req.trailer.Fields().size() < 100)
        s->req.trailer.AddCanonical(CanonicalHeaderKey(nv), std::string(vv));
      return 0;
    }
    s->head.OnField(nv, vv);
    return 0;
  }

  static int h3EndHeaders(nghttp3_conn*, int64_t, int fin, void* ud, void* sud) {
    Conn& c = C(ud);
    Stream* s = S(sud);
    if (!s) return 0;
    s->head_done = true;
    s->in_done = fin != 0;
    // Takes an owning pointer from the connection, which is then moved into the handler run so
    // that the stream outlives its map entry.
    auto self = c.stream(s->id);
    if (!self) return 0;
    c.FillRequest(s->req);
    // A nonzero status means the head is not acceptable: the stream is answered directly and no
    // handler starts.
    if (int status = s->head.Finish(s->req)) {
      s->writer.Refuse(status);
      return 0;
    }
    if (fin) {
      s->req.content_length = 0;
      s->req.body = NoBody();
    } else {
      s->req.body = BodyPtr(BodyPtr(), &s->body);  // lives as long as the stream
    }
    if (c.shutdown_) {
      // Past our GOAWAY: the client retries elsewhere.
      c.ResetStream(*s, NGHTTP3_H3_REQUEST_REJECTED);
      return 0;
    }
    c.runHandler(std::move(self));
    return 0;
  }

  static int h3BeginTrailers(nghttp3_conn*, int64_t, void*, void* sud) {
    if (Stream* s = S(sud)) s->in_trailers = true;
    return 0;
  }

  static int h3EndStream(nghttp3_conn*, int64_t, void*, void* sud) {
    if (Stream* s = S(sud)) {
      s->in_done = true;
      s->read_wait.Wake();
    }
    return 0;
  }

  // nghttp3 only decides that reading should stop; ngtcp2 owns the QUIC stream and has to carry it
  // out. A failure goes back as a callback failure, which nghttp3 treats as fatal. h3ResetStream
  // does the same for the sending side.
  static int h3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (ngtcp2_conn_shutdown_stream_read(c.conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int h3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (ngtcp2_conn_shutdown_stream_write(c.conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // Offers queued chunks to nghttp3 while leaving them in the queue for h3Acked to release. The
  // call ends in one of three ways: bytes, bytes with EOF once the handler is done and all chunks
  // are handed over, or WOULDBLOCK when nothing is queued yet.
  static nghttp3_ssize readData(nghttp3_conn* h3, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                void*, void* sud) {
    Stream* s = S(sud);
    if (!s) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    const size_t n = HandChunks(s->out, s->handed, vec, veccnt);
    // EOF may accompany the last bytes. If the handler is done but chunks remain, it waits for a
    // later call.
    if (s->handler_done && s->handed == s->out.size()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      if (s->writer.HasTrailers() && !s->trailers_sent) {
        s->trailers_sent = true;
        std::vector<std::pair<std::string, std::string>> fields;
        CollectTrailers(s->writer.Header(), fields);
        if (!fields.empty()) {
          std::vector<nghttp3_nv> nva;
          for (const auto& [k, v] : fields) nva.push_back(MakeNv(k, v));
          // EOF would normally finish the stream. NO_END_STREAM keeps it open for the trailers,
          // and is set only when they were submitted, as otherwise nothing would follow to end it.
          if (nghttp3_conn_submit_trailers(h3, id, nva.data(), nva.size()) == 0) *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
        }
      }
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      // After WOULDBLOCK nghttp3 does not ask again by itself; the flag tells Kick to resume the
      // stream.
      s->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }

};

nghttp3_callbacks Conn::h3Callbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3Callbacks::h3Acked;
  cb.stream_close = H3Callbacks::h3StreamClose;
  cb.recv_data = H3Callbacks::h3RecvData;
  cb.deferred_consume = H3Callbacks::h3DeferredConsume;
  cb.begin_headers = H3Callbacks::h3BeginHeaders;
  cb.recv_header = H3Callbacks::h3RecvHeader;
  cb.end_headers = H3Callbacks::h3EndHeaders;
  cb.begin_trailers = H3Callbacks::h3BeginTrailers;
  // Trailer fields share the header callback, which tells them apart by in_trailers, set in
  // h3BeginTrailers.
  cb.recv_trailer = H3Callbacks::h3RecvHeader;
  cb.end_trailers = nullptr;
  cb.stop_sending = H3Callbacks::h3StopSending;
  cb.end_stream = H3Callbacks::h3EndStream;
  cb.reset_stream = H3Callbacks::h3ResetStream;
  return cb;
}

// ---------------------------------------------------------------------------
// Stream, Body, Writer

async::Ctx Stream::MakeRequestCtx() {
  auto [ctx, cancel] = async::WithCancel(conn.ConnCtx());
  ctx_cancel = std::move(cancel);
  ctx_made = true;
  // If the stream closed before the context existed, h3StreamClose had nothing to cancel, so the
  // cancellation is made up for here.
  if (closed) ctx_cancel();
  return ctx;
}

void Stream::Consumed(std::size_t n) {
  if (!conn.Q() || conn.dropped_) return;
  // The connection's window opens even when the stream is gone (reset
  // with bytes still buffered), or the connection would stall in time.
  if (!closed) ngtcp2_conn_extend_max_stream_offset(conn.Q(), id, n);
  ngtcp2_conn_extend_max_offset(conn.Q(), n);
  // Extending a window only records the new limit; a packet has to go out before the client learns
  // of it.
  conn.ScheduleSend();
}

void Stream::QueueOut(std::span<const char> data) {
  // The last chunk is extended only while it has not been handed to nghttp3, because appending may
  // move bytes that nghttp3 still points to. The size is tested before the append, so a chunk can
  // grow past kWriteBufferSize.
  if (!out.empty() && handed < out.size() && out.back().size() < kWriteBufferSize) {
    out.back().append(data.data(), data.size());
  } else {
    out.emplace_back(data.data(), data.size());
  }
  out_bytes += data.size();
}

void Stream::Kick() {
  if (closed || !conn.H3()) return;
  if (deferred) {
    deferred = false;
    nghttp3_conn_resume_stream(conn.H3(), id);
  }
  conn.ScheduleSend();
}

// Checks run in a fixed order: buffered bytes, end of body, closed stream, deadline. Bytes that
// arrived before a reset or a timeout are therefore still delivered.
async::Task<Result<std::size_t>> Body::Read(std::span<char> buf) {
  Stream& s = s_;
  if (s.body_closed || s.handler_done) co_return ErrBodyReadAfterClose();
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (s.in.size() > s.in_off) {
      const std::size_t n = TakeQueued(s.in, s.in_off, buf);
      s.Consumed(n);
      co_return n;
    }
    if (s.in_done) co_return ErrEOF();
    if (s.closed) co_return s.ClosedError();
    // Computed anew each round, so a deadline changed by SetReadDeadline takes effect on a read
    // that is already waiting.
    const TimePoint deadline = std::min(s.read_fatal, s.read_deadline);
    if (async::Clock::now() >= deadline) co_return ErrIOTimeout();
    co_await s.read_wait.Until(s.conn.Executor(), deadline);
    // The body may have been closed or the handler finished during the wait, and the check at the
    // top is outside the loop.
    if (s.body_closed || s.handler_done) co_return ErrBodyReadAfterClose();
  }
}

Error Body::Close() {
  Stream& s = s_;
  if (s.body_closed) return {};
  s.body_closed = true;
  // Read has already credited what it took, so only the rest is credited here: with 5000 bytes
  // buffered and in_off at 2000, that is 3000. The swap frees the memory, which clear need not do.
  // Payload arriving later is credited in h3RecvData.
  const std::size_t unread = s.in.size() - s.in_off;
  std::string().swap(s.in);
  s.in_off = 0;
  if (unread) s.Consumed(unread);
  return {};
}

bool Writer::HasTrailers() const {
  // Either a Trailer field announces trailers, or a field name carries the prefix with at least
  // one character after it.
  for (const lib::http::Header::Field& f : header_.Fields())
    if (f.name == "Trailer" || (f.name.size() > kTrailerPrefix.size() && f.name.starts_with(kTrailerPrefix)))
      return true;
  return false;
}

// Informational statuses go out at once and may be followed by more, while a final one is only
// recorded until commit sends the head. After 103 and then 200, the 103 is already submitted and
// the 200 waits for the body or Finish. Once a final status is recorded, later calls succeed
// without effect.
async::Task<Error> Writer::WriteHeader(int code) {
  if (code < 100 || code > 999) co_return InvalidStatusError(code);
  if (body_.StatusWritten()) co_return Error();
  if (code >= 200) {
    body_.SetStatus(code);
    co_return Error();
  }
  if (code == kStatusSwitchingProtocols) co_return Error("http3: status 101 is not allowed");
  if (s_.closed || !s_.conn.H3()) co_return s_.ClosedError();
  std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(code)}};
  AppendFields(header_, fields, false);
  std::vector<nghttp3_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(MakeNv(k, v));
  if (int rv = nghttp3_conn_submit_info(s_.conn.H3(), s_.id, nva.data(), nva.size()); rv != 0)
    co_return Errorf("http3: %s", nghttp3_strerror(rv));
  s_.conn.ScheduleSend();
  co_return Error();
}

Error Writer::commit(bool final) {
  // Set before anything can fail, so the head is not submitted a second time.
  committed_ = true;
  if (s_.closed || !s_.conn.H3()) return s_.ClosedError();
  body_.LearnAtCommit(header_);
  const bool body = body_.BodyAllowed();
  std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(body_.Status())}};
  AppendFields(header_, fields, true);
  if (!header_.Has("Date")) {
    std::string date;
    AppendDateLine(date);  // "Date: ...\r\n"
    // Cuts the six bytes of "Date: " and the two of the line end: a 37-byte line gives 29 bytes,
    // starting at offset 6.
    fields.emplace_back("date", date.substr(6, date.size() - 8));
  }
  if (body && !header_.Has("Content-Type") && body_.Written() > 0 && !s_.out.empty()) {
    const std::string& first = s_.out.front();
    fields.emplace_back("content-type", std::string(DetectContentType(std::string_view(first).substr(0, kSniffLen))));
  }
  // A negative result means that no content-length is sent.
  const int64_t send_length = body_.LengthToSend(final, HasTrailers(), s_.req.method == "HEAD");
  if (send_length >= 0) fields.emplace_back("content-length", std::to_string(send_length));
  std::vector<nghttp3_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(MakeNv(k, v));
  // Without a reader the response ends with its head. Trailers need the reader even when there is
  // no body, since readData is what submits them.
  const bool data = !(final && s_.out.empty() && !HasTrailers());
  nghttp3_data_reader reader{H3Callbacks::readData};
  const int rv = nghttp3_conn_submit_response(s_.conn.H3(), s_.id, nva.data(), nva.size(), data ? &reader : nullptr);
  if (rv != 0) return Errorf("http3: %s", nghttp3_strerror(rv));
  s_.response_submitted = true;
  s_.conn.ScheduleSend();
  return {};
}

Error Writer::admit(int64_t n, bool& send) {
  send = false;
  if (s_.closed) return s_.ClosedError();
  Error err = body_.Admit(n, header_, committed_, s_.req.method == "HEAD", std::min(s_.write_fatal, s_.write_deadline),
                          send);
  // A write past its deadline leaves the response cut off, so the stream is reset.
  if (err && Is(err, ErrIOTimeout())) s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
  return err;
}

async::Task<Error> Writer::Write(std::span<const char> data) {
  bool send = false;
  if (Error err = admit(static_cast<int64_t>(data.size()), send)) co_return err;
  // The bytes were accepted but are not to be sent, so the handler sees success.
  if (!send) co_return Error();
  // Small responses gather before the head, which then carries their length.
  if (!committed_ && s_.OutQueued() + data.size() <= kWriteBufferSize) {
    // Held until Finish, Flush or a write that no longer fits commits the head. If the limit were
    // 4096, writes of 3000 and 1000 would both be held, and a further 200 would commit first.
    s_.QueueOut(data);
    co_return Error();
  }
  if (!committed_)
    if (Error err = commit(false)) co_return err;
  // The client's windows hold the rest back: wait while much is in flight.
  while (s_.OutQueued() >= kMaxOutQueued) {
    if (s_.closed) co_return s_.ClosedError();
    const TimePoint deadline = std::min(s_.write_fatal, s_.write_deadline);
    if (async::Clock::now() >= deadline) {
      s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
      co_return ErrIOTimeout();
    }
    // An acknowledgement, a closed stream or a new deadline wakes this, and the loop then checks
    // all three again.
    co_await s_.write_wait.Until(s_.conn.Executor(), deadline);
  }
  // Needed again here, because the loop can end without testing whether the stream closed during
  // the wait.
  if (s_.closed) co_return s_.ClosedError();
  s_.QueueOut(data);
  s_.Kick();
  co_return Error();
}

// Sends the head even if nothing was written yet. It does not wait for the client to receive
// anything.
async::Task<Error> Writer::Flush() {
  if (s_.closed) co_return s_.ClosedError();
  body_.DefaultStatus();
  if (!committed_)
    if (Error err = commit(false)) co_return err;
  s_.Kick();
  co_return Error();
}

Error Writer::SetReadDeadline(Deadline t) {
  // A default-constructed deadline removes the limit.
  s_.read_deadline = t == Deadline{} ? kNoDeadline : t;
  s_.read_wait.Wake();  // a waiting read takes the new deadline
  return {};
}

Error Writer::SetWriteDeadline(Deadline t) {
  s_.write_deadline = t == Deadline{} ? kNoDeadline : t;
  s_.write_wait.Wake();
  return {};
}

void Writer::Abort() {
  // Makes a later Finish return at once, so it does not try to complete the response.
  aborted_ = true;
  s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
}

void Writer::Finish() {
  if (aborted_ || s_.closed) return;
  if (body_.EndsShortAtFinish(header_, committed_, s_.req.method == "HEAD")) {
    // Short of its declared length: the client must not take it as complete.
    s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  // With the head still unsent, the whole response is in the queue and goes out in one commit.
  // Otherwise Kick gets readData called again, which can then signal EOF once handler_done is set.
  if (!committed_) {
    if (commit(true)) s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  s_.Kick();
}

void Writer::Refuse(int status) {
  // Set first, so that readData ends the stream after the text and h3RecvData discards any request
  // body still arriving.
  s_.handler_done = true;
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  body_.SetStatus(status);
  std::string text = Sprintf("%d %s", status, StatusText(status));
  // The text bypasses admit, so its length is recorded by hand: "400 Bad Request" counts as 15
  // bytes.
  body_.SetWritten(static_cast<int64_t>(text.size()));
  s_.QueueOut(text);
  if (commit(true)) s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
}


}  // namespace ferni::lib::http::h3::detail
