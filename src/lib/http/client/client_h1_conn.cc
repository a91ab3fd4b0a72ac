/*
 * Runs HTTP/1.1 exchanges over one connection, one after another. RoundTrip resets the shared
 * exchange state, sends the head and as much body as goes at once, leaves the rest to a spawned
 * writer task, and reads the response head itself; the response body then reads on from the same
 * buffer and socket. An exchange ends when both response and writer are finished, and the
 * connection is then offered again or closed. Timers, context watches and bodies carry the
 * exchange's id, so late ones cannot disturb its successor.
 */
#include "lib/http/client/client_h1_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "lib/http/client/client_preread_conn.h"
#include "lib/http/errors.h"
#include "lib/http/h1/h1_wire.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http::detail {

namespace {

// Interim responses allowed before the final one.
constexpr int kMaxInterimResponses = 16;
// Request body bytes read (and sent) at a time.
constexpr std::size_t kWriteChunk = 64 * 1024;

// A body that ended before its declared length.
Error bodyShort(int64_t declared, int64_t sent) {
  return Errorf("http: ContentLength=%d with Body length %d", declared, sent);
}

// Line ends in a head (memchr skips the bytes between them fast).
std::size_t countLines(std::string_view text) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

// Covers minor versions past 1 too: 2 gives "HTTP/1.2".
std::string protoText(int minor) {
  if (minor == 1) return "HTTP/1.1";
  if (minor == 0) return "HTTP/1.0";
  return "HTTP/1." + std::to_string(minor);
}

}  // namespace

// ---------------------------------------------------------------------------
// The response body.

class H1ClientBody final : public Body {
 public:
  H1ClientBody(std::shared_ptr<H1ClientConn> c, uint64_t id, const H1ResponseFraming& framing,
               std::shared_ptr<Header> trailer)
      : c_(std::move(c)), id_(id), trailer_(std::move(trailer)) {
    // Chunked framing wins over a length; with neither (a negative length), the body runs until
    // the server closes the connection.
    if (framing.chunked) {
      mode_ = Mode::kChunked;
      chunked_.emplace(c_->limits_);
    } else if (framing.content_length >= 0) {
      mode_ = Mode::kLength;
      remaining_ = static_cast<uint64_t>(framing.content_length);
    } else {
      mode_ = Mode::kUntilClose;
    }
  }
  // Dropping a response without reading its body to the end ends the exchange too, usually at the
  // cost of the connection.
  ~H1ClientBody() override { (void)Close(); }

  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (auto answer = refused(buf)) co_return std::move(*answer);
    if (mode_ == Mode::kChunked) co_return co_await readChunked(buf);
    // Bytes that arrived together with the head come before anything still in the socket, so the
    // buffer is emptied first.
    if (!c_->in_.Empty()) co_return takeBuffered(buf);
    Result<std::size_t> n = co_await c_->readSome(buf.first(want(buf)));
    co_return socketRead(std::move(n));
  }

  // An empty optional means the answer would need waiting or chunk decoding, and the caller has to
  // use Read. End, errors and an empty buffer are answered here just as Read answers them.
  std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) override {
    if (auto answer = refused(buf)) return answer;
    if (mode_ == Mode::kChunked) return std::nullopt;
    if (!c_->in_.Empty()) return takeBuffered(buf);
    Result<std::size_t> n = c_->conn_->TryRead(buf.first(want(buf)));
    if (n.ok() && *n == 0) return std::nullopt;
    return socketRead(std::move(n));
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // After the end or a failure, finish() has already run and the connection may be serving
    // another exchange.
    if (done_ || err_) return {};
    // A chunked body whose end already arrived need not cost the connection.
    if (mode_ == Mode::kChunked && chunked_->DataRemaining() == 0 && !c_->in_.Empty() && c_->x_.id == id_) {
      std::size_t consumed = 0;
      // For example, the data was read in full and "0\r\n\r\n" is already buffered: decoding it
      // here ends the exchange cleanly. If the end mark is incomplete, the connection is given up
      // below.
      const auto state = chunked_->Decode(c_->in_.View(), consumed, trailerRef());
      c_->in_.Consume(consumed);
      if (state == ChunkedDecoder::State::kDone) {
        finish(true);
        return {};
      }
    }
    // The unread rest of this body would be taken for the next response, so the connection cannot
    // be kept.
    finish(false);
    return {};
  }

 private:
  enum class Mode { kLength, kChunked, kUntilClose };

  Header& trailerRef() { return trailer_ ? *trailer_ : scratch_trailer_; }

  // The order matters: closed comes before a stored error, and that before the end of the body. An
  // empty optional means the read may go ahead.
  std::optional<Result<std::size_t>> refused(std::span<char> buf) const {
    if (closed_) return ErrBodyReadAfterClose();
    if (err_) return err_;
    if (done_) return ErrEOF();
    if (buf.empty()) return std::size_t{0};
    return std::nullopt;
  }

  // Caps a read at the declared length, so that it never takes bytes past this body. With 10 bytes
  // remaining and a 4096-byte buffer it asks for 10.
  std::size_t want(std::span<char> buf) const {
    return mode_ == Mode::kLength ? static_cast<std::size_t>(std::min<uint64_t>(buf.size(), remaining_)) : buf.size();
  }

  std::size_t takeBuffered(std::span<char> buf) {
    InBuffer& in = c_->in_;
    const std::size_t n = std::min(in.Size(), want(buf));
    std::memcpy(buf.data(), in.View().data(), n);
    in.Consume(n);
    return took(n);
  }

  Result<std::size_t> socketRead(Result<std::size_t> n) {
    if (n.ok()) return took(*n);
    H1ClientConn& c = *c_;
    // End of stream is a clean end only for a body without a length, and only if the connection
    // was not aborted: closing it on our side must not make a truncated body look complete.
    if (mode_ == Mode::kUntilClose && Is(n.error(), ErrEOF()) && !c.x_.abort_err) {
      finish(true);
      return ErrEOF();
    }
    return fail(Is(n.error(), ErrEOF()) && !c.x_.abort_err ? ErrUnexpectedEOF() : c.readError(n.error()));
  }

  std::size_t took(std::size_t n) {
    if (mode_ == Mode::kLength) {
      remaining_ -= n;
      // The exchange ends with the last byte, not with the read that reports the end. For a length
      // of 10 read as 6 and 4, the second read already frees the connection, and the third returns
      // EOF from done_.
      if (remaining_ == 0) finish(true);
    }
    return n;
  }

  Error fail(Error err) {
    err_ = std::move(err);
    // An unclean finish closes the connection; err_ is set first and makes later reads repeat the
    // same error.
    finish(false);
    return err_;
  }

  void finish(bool clean) {
    if (clean) done_ = true;
    c_->finishResponse(id_, clean);
  }

  // Each turn does the first thing that is possible: copy buffered chunk data, read chunk data
  // from the socket, or decode framing. Only when none of these gives a result does it fill the
  // buffer and try again.
  async::Task<Result<std::size_t>> readChunked(std::span<char> buf) {
    H1ClientConn& c = *c_;
    for (;;) {
      const uint64_t data = chunked_->DataRemaining();
      if (data > 0 && !c.in_.Empty()) {
        // Three limits apply. With 500 bytes buffered, 300 left in the chunk and room for 1000, it
        // copies 300; the rest of the buffer is framing for the decoder.
        const std::size_t n = std::min<uint64_t>({c.in_.Size(), data, buf.size()});
        std::memcpy(buf.data(), c.in_.View().data(), n);
        c.in_.Consume(n);
        chunked_->ConsumeData(n);
        co_return n;
      }
      // The buffer is empty here, since buffered data was handled above, so reading past it keeps
      // the bytes in order. The read stops at the chunk's end, leaving the framing that follows to
      // the decoder.
      if (data > 0 && buf.size() >= kReadBufferSize) {
        // Large chunks go straight into the caller's buffer.
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), data));
        Result<std::size_t> n = co_await c.readSome(buf.first(want));
        if (!n.ok())
          co_return fail(Is(n.error(), ErrEOF()) && !c.x_.abort_err ? ErrUnexpectedEOF() : c.readError(n.error()));
        chunked_->ConsumeData(*n);
        co_return *n;
      }
      // Between chunks the decoder takes size lines, line ends and trailer fields; what it
      // consumed leaves the buffer whatever the outcome, because it keeps its own state.
      if (data == 0 && !c.in_.Empty()) {
        std::size_t consumed = 0;
        const auto state = chunked_->Decode(c.in_.View(), consumed, trailerRef());
        c.in_.Consume(consumed);
        if (state == ChunkedDecoder::State::kDone) {
          finish(true);
          co_return ErrEOF();
        }
        if (state == ChunkedDecoder::State::kError)
          co_return fail(Errorf("http: malformed chunked encoding in response: %s", std::string(chunked_->ErrorText())));
        // A new chunk's size is known now, so its data can be copied or read. In the remaining
        // state the decoder needs more input.
        if (state == ChunkedDecoder::State::kData) continue;
      }
      if (Error err = co_await c.fill(kReadBufferSize * 4))
        co_return fail(Is(err, ErrEOF()) && !c.x_.abort_err ? ErrUnexpectedEOF() : err);
    }
  }

  std::shared_ptr<H1ClientConn> c_;
  // The exchange this body belongs to. The connection outlives it, and finishResponse ignores an
  // id that is no longer current.
  const uint64_t id_;
  Mode mode_ = Mode::kLength;
  uint64_t remaining_ = 0;
  std::optional<ChunkedDecoder> chunked_;
  std::shared_ptr<Header> trailer_;
  // Takes the trailer fields when the caller passed no place for them, as the decoder needs one.
  Header scratch_trailer_;
  bool done_ = false;
  bool closed_ = false;
  Error err_;
};

// ---------------------------------------------------------------------------
// The connection.

H1ClientConn::H1ClientConn(net::ConnPtr conn, std::shared_ptr<const tls::ConnectionState> tls, H1ClientOptions options)
    : conn_(std::move(conn)), tls_(std::move(tls)), options_(options) {
  limits_.max_header_count = options_.max_header_count;
  // Zero is kept, as it selects the built-in sizes later on; other values are brought into the
  // allowed range.
  for (std::size_t* size : {&options_.read_buffer_size, &options_.write_buffer_size})
    if (*size != 0) *size = std::clamp(*size, kMinBufferSize, kMaxBufferSize);
  // Under TLS, readiness and the idle check concern the socket below, so the TLS layer is stepped
  // through to reach it.
  net::Conn* base = conn_.get();
  if (auto* t = dynamic_cast<tls::TlsConn*>(base)) base = &t->Underlying();
  if (base != nullptr) {
    socket_waiter_ = dynamic_cast<net::ReadinessWaiter*>(base);
    if (socket_waiter_ != nullptr) socket_fd_ = base->NativeHandle();
  }
  if (conn_) drain_hints_ = conn_->EnableDrainHints(/*all_reads=*/false);
  direct_ = dynamic_cast<net::DirectReader*>(conn_.get());
  direct_of_ = conn_.get();
}

// Gives true at most once per exchange, because x_ is made anew by each RoundTrip. Only the read
// that got true asks the connection to note a drain.
bool H1ClientConn::takeDrainRead() {
  if (!drain_hints_ || x_.drain_read) return false;
  x_.drain_read = true;
  return true;
}

// Passes on the connection's own task instead of being a coroutine itself, which saves a frame per
// read.
async::Task<Result<std::size_t>> H1ClientConn::readSome(std::span<char> buf) {
  if (takeDrainRead()) return conn_->ReadSomeNotingDrain(buf);
  return conn_->ReadSome(buf);
}

// Unlike Close(), this tells no listener and only lets go of the watch and the socket.
H1ClientConn::~H1ClientConn() {
  x_.ctx_watch.Stop();
  if (conn_) conn_->Close();
}

void H1ClientConn::Close() {
  if (closed_) return;
  // Set before anything else, so that calls coming back in from the steps below return at once and
  // the listener is told once.
  closed_ = true;
  // Recorded before the socket closes: the reads and writes this interrupts then report the
  // reason, not the socket error. A reason already present is kept.
  if (busy_ && !x_.abort_err) x_.abort_err = Error("http: connection closed by the transport");
  if (x_.writer_running) writer_cancel_.emit(asio::cancellation_type::terminal);
  if (header_timer_) header_timer_->cancel();
  if (continue_timer_) continue_timer_->cancel();
  if (conn_) conn_->Close();
  NotifyClosed();
}

// Puts the reason for an abort before the error it caused on the socket.
Error H1ClientConn::readError(const Error& err) const { return x_.abort_err ? x_.abort_err : err; }

// Does nothing unless id is the running exchange. Timers and context watches may fire late, when
// x_ already describes another one.
void H1ClientConn::abort(uint64_t id, Error why) {
  if (!busy_ || id != x_.id) return;
  if (!x_.abort_err) x_.abort_err = std::move(why);
  x_.close_after = true;
  Close();
}

// Returns true when the write is over, either complete or failed with err set. On false, data
// holds what is still to be sent, and the caller passes it to write(). The pieces still point into
// the caller's memory, which must stay unchanged until then.
bool H1ClientConn::writeNow(std::span<const std::span<const char>>& data, Error& err) {
  if (closed_ || !conn_) {
    err = readError(Error("http: connection closed"));
    return true;
  }
  // Heads and body pieces mostly fit the socket's buffer: they go at once,
  // without a trip through the event loop (nor a coroutine); what the
  // socket does not take follows the asynchronous way.
  if (data.size() > std::size(unwritten_)) return false;
  Result<std::size_t> took = conn_->TryWrite(data);
  if (!took.ok()) {
    err = readError(took.error());
    return true;
  }
  // For pieces of 200 and 1000 bytes of which the socket took 500, the first is dropped whole, the
  // second loses 300, and one piece of 700 remains.
  std::size_t taken = *took, left = 0;
  for (std::span<const char> piece : data) {
    const std::size_t skip = std::min(taken, piece.size());
    taken -= skip;
    if (skip < piece.size()) unwritten_[left++] = piece.subspan(skip);
  }
  if (left == 0) return true;
  data = std::span<const std::span<const char>>(unwritten_, left);
  return false;
}

async::Task<Error> H1ClientConn::write(std::span<const std::span<const char>> data) {
  if (closed_ || !conn_) co_return readError(Error("http: connection closed"));
  Error err = co_await conn_->Write(data);
  if (err) co_return readError(err);
  co_return Error();
}

// Gives the space for the next read, or sets err. An empty span from the buffer means it may not
// grow past max_capacity.
std::span<char> H1ClientConn::fillSpace(std::size_t max_capacity, Error& err) {
  if (closed_) {
    err = readError(Error("http: connection closed"));
    return {};
  }
  const std::size_t limit = options_.read_buffer_size;
  std::span<char> space = in_.Space(limit ? std::min(limit, max_capacity) : 1024, max_capacity);
  if (space.empty()) {
    err = Error("http: response header too large");
    return {};
  }
  // The buffer may offer more than was asked for; the configured size bounds a single read as
  // well.
  if (limit && space.size() > limit) space = space.first(limit);
  return space;
}

Error H1ClientConn::filled(const Result<std::size_t>& n) {
  if (!n.ok()) return readError(n.error());
  // The connection may have been closed while the read was suspended; bytes from such a read are
  // not added to the buffer.
  if (closed_) return readError(Error("http: connection closed"));
  in_.Commit(*n);
  return Error();
}

async::Task<Error> H1ClientConn::fill(std::size_t max_capacity) {
  Error err;
  const std::span<char> space = fillSpace(max_capacity, err);
  if (err) co_return err;
  Result<std::size_t> n = co_await readSome(space);
  co_return filled(n);
}

void H1ClientConn::releaseContinue() {
  // The flag covers a 100 that arrives before the writer starts waiting; cancelling the timer
  // wakes a writer that already waits.
  x_.continue_released = true;
  if (continue_timer_) continue_timer_->cancel();
}

void H1ClientConn::armHeaderTimer(async::Clock::duration timeout) {
  // The response may come before the body is fully sent, in which case there is nothing left to
  // time.
  if (timeout <= async::Clock::duration::zero() || x_.response_returned || closed_) return;
  if (!header_timer_) header_timer_ = std::make_unique<asio::steady_timer>(conn_->Executor());
  header_timer_->expires_after(timeout);
  // Holds only a weak reference, so a pending timer does not keep the connection alive. The id
  // matters because a handler already queued still runs after a cancel, possibly during a later
  // exchange.
  header_timer_->async_wait([weak = weak_from_this(), id = x_.id](const async::ErrorCode& ec) {
    if (ec) return;
    if (auto self = weak.lock())
      if (!self->x_.response_returned) self->abort(id, ResponseHeaderTimeoutError());
  });
}

// The writer's half of ending an exchange; finishResponse is the other. Whichever comes second
// makes maybeEndExchange go through.
void H1ClientConn::finishWriter(uint64_t id) {
  if (id != x_.id) return;
  x_.writer_running = false;
  maybeEndExchange();
}

void H1ClientConn::finishResponse(uint64_t id, bool clean) {
  // Repeated calls are harmless, as are calls for an earlier exchange, for instance from a body
  // closed long after its end.
  if (!busy_ || id != x_.id || x_.response_done) return;
  x_.response_done = true;
  x_.req = nullptr;  // the caller may let go of it now
  if (!clean) x_.close_after = true;
  if (x_.writer_running) {
    // The answer is complete while the request is still going out: the
    // server wants no more of it, and the connection cannot be reused.
    abort(id, Error("http: response ended before the request body was sent"));
  }
  maybeEndExchange();
}

// Called from both halves, and acts only once the response is done and no writer runs. Reuse also
// needs the request sent in full: a partly sent body would leave the server reading the next
// request as its rest.
void H1ClientConn::maybeEndExchange() {
  if (!busy_ || !x_.response_done || x_.writer_running) return;
  x_.ctx_watch.Stop();
  x_.req = nullptr;
  x_.req_body.reset();
  // (Bytes past the response were never asked for: they would be read as
  // the next exchange's answer.)
  const bool reusable = !x_.close_after && !closed_ && x_.writer_done && !x_.body_skipped && !x_.abort_err &&
                        options_.keep_alive && in_.Empty();
  // No longer matches any exchange, so callbacks still under way for this one are ignored.
  x_.id = 0;
  // Cleared before Close(), which would otherwise record an abort, and before the listener hears
  // that the connection is free.
  busy_ = false;
  if (!reusable) {
    Close();
    return;
  }
  in_.ReleaseIfEmpty();
  NotifyAvailable();
}

// True when the connection must not carry another exchange: the server closed it, the socket
// failed, or bytes arrived that no request asked for. Without a socket to look at, it says false.
bool H1ClientConn::closedWhileIdle() const {
  if (!in_.Empty()) return true;
  if (socket_fd_ < 0) return false;
  char c;
  // Peeks without waiting and without taking the byte. Zero means closed by the peer and one means
  // unexpected data; "would block" is the answer of a healthy idle connection.
  const ssize_t n = ::recv(socket_fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void H1ClientConn::WatchWhileIdle() {
  // At most one watch is armed at a time, and only between exchanges.
  if (idle_watch_armed_ || closed_ || busy_ || !conn_ || socket_waiter_ == nullptr) return;
  idle_watch_armed_ = true;
  socket_waiter_->OnReadable([weak = weak_from_this()](Error err) {
    auto self = weak.lock();
    if (!self) return;
    self->idle_watch_armed_ = false;
    // The readiness may belong to an exchange that has started since; its bytes are not for the
    // watch to judge.
    if (self->closed_ || self->busy_) return;
    // Readable while idle: closed by the server, or bytes nobody asked for.
    if (err || self->closedWhileIdle()) {
      self->Close();
    } else {
      // Woken with nothing to read: the notification is used up, so it is requested again.
      self->WatchWhileIdle();
    }
  });
}

async::Task<Result<ResponsePtr>> H1ClientConn::RoundTrip(Request& req, const ExchangeOptions& opts) {
  // Keeps the connection alive across the suspensions below, even if its owner lets go of it, and
  // is handed to the writer task.
  auto self = shared_from_this();
  busy_ = true;
  ++served_;
  // The old watch is stopped before the state that holds it is replaced.
  x_.ctx_watch.Stop();
  x_ = Exchange();
  x_.id = ++next_id_;
  x_.req = &req;
  // Decides whether a failure may be retried: a server may close a kept connection just as a new
  // request goes out.
  x_.reused = served_ > 1;
  const uint64_t id = x_.id;

  // Refusals before anything is written leave the connection as it was.
  auto refuse = [this](Error err) -> Error {
    x_.id = 0;
    x_.req = nullptr;
    busy_ = false;
    if (!closed_) NotifyAvailable();
    return err;
  };
  if (closed_) {
    busy_ = false;
    x_.id = 0;
    co_return UnsentConnError(Error("http: connection closed"));
  }
  if (x_.reused && req.body && req.body != NoBody() && closedWhileIdle()) {
    // A body is consumed as it goes out, so the request could not be
    // retried once sent on a connection the server had closed: look first.
    busy_ = false;
    x_.id = 0;
    x_.req = nullptr;
    Close();
    co_return UnsentConnError(Error("http: server closed idle connection"));
  }
  const async::Ctx& ctx = req.Context();
  if (Error err = ctx.Err()) co_return refuse(err);
  out_.clear();
  limits_.max_header_bytes = opts.max_response_header_bytes;
  if (Error err = AppendRequestHead(out_, req, opts, options_.keep_alive, x_.framing)) co_return refuse(err);
  // A request that itself asks for closing rules out reuse from the start.
  x_.close_after = x_.framing.close;
  // A reference of its own, so the body stays alive after the exchange has dropped req.
  x_.req_body = req.body;

  // The abort is posted to the connection's executor, so it runs on the connection's loop wherever
  // the context ends. The id is checked there, as the exchange may be over by then.
  x_.ctx_watch = async::AfterFunc(ctx, [weak = weak_from_this(), ex = conn_->Executor(), id] {
    asio::post(ex, [weak, id] {
      auto s = weak.lock();
      if (!s || s->x_.id != id) return;
      Error err = s->x_.req ? s->x_.req->Context().Err() : Error();
      s->abort(id, err ? err : ErrCanceled());
    });
  });

  if (!x_.framing.has_body) {
    const std::span<const char> head[] = {asSpan(out_)};
    std::span<const std::span<const char>> data(head);
    Error err;
    if (!writeNow(data, err)) err = co_await write(data);
    if (err) {
      // Kept in place of returning, so that the failure path at the end decides about retrying and
      // closes the connection.
      x_.write_err = err;
    } else {
      x_.writer_done = true;
      armHeaderTimer(opts.response_header_timeout);
    }
  } else if (!sendBodyNow(id, opts.response_header_timeout)) {
    // Set before the task first runs: a response that completes early must already find the writer
    // pending.
    x_.writer_running = true;
    const auto wait = x_.framing.expect_continue ? opts.expect_continue_timeout : async::Clock::duration::zero();
    // The body goes out alongside the reading below, because a server may answer, refuse or send
    // 100 Continue before it has read all of it.
    asio::co_spawn(conn_->Executor(), writeBody(self, id, wait, opts.response_header_timeout),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), asio::detached));
  }

  // (No co_await inside ?: — this compiler mishandles temporaries there.
  // Nor a Result of an empty error: that is an error of its own.)
  Result<ResponsePtr> resp = ResponsePtr();
  if (x_.write_err) {
    resp = x_.write_err;
  } else {
    // The head is read here, in this frame: the steps between reads are
    // plain calls.
    HeadRead hr;
    for (;;) {
      const HeadStep step = readHead(req, opts, hr, resp);
      if (step == HeadStep::kDone) break;
      if (step == HeadStep::kMore) {
        Error err;
        const std::span<char> space = fillSpace(limits_.max_header_bytes + 4096, err);
        if (!err) {
          Result<std::size_t> n = std::size_t{0};
          if (net::DirectReader* direct = directReader()) {
            n = co_await net::DirectRead{direct, space, takeDrainRead()};
          } else {
            n = co_await readSome(space);
          }
          err = filled(n);
        }
        if (!err) {
          // From the first response byte on, the server has evidently been at work, and a failure
          // no longer counts as retryable.
          x_.got_bytes = true;
          continue;
        }
        resp = headReadFailed(err);
        break;
      }
      // readHead is a plain function and cannot suspend, so it returns here for the hook to be
      // awaited, then resumes with the state kept in hr.
      if (Error err = co_await (*opts.got_1xx)(hr.interim_status, hr.interim_header)) {
        resp = err;
        break;
      }
      // The exchange may have been cancelled or timed out while the hook was suspended.
      if (x_.id != id || x_.abort_err) {
        resp = readError(Error("http: exchange ended"));
        break;
      }
    }
  }
  if (resp.ok()) co_return resp;

  // The exchange failed: the connection is done for.
  Error err = resp.error();
  if (x_.id == id) {
    // When nothing came back, the failed write is the cause and the read error only its
    // consequence.
    if (x_.write_err && !x_.abort_err && !x_.got_bytes) err = x_.write_err;
    // A retry needs all four: a kept connection, no response byte, a body not yet read from, and
    // no abort of our own. A first exchange on a new connection therefore never qualifies.
    const bool retryable = x_.reused && !x_.got_bytes && !x_.body_touched && !x_.abort_err;
    if (retryable) err = RetryableConnError(err);
    x_.response_done = true;
    x_.req = nullptr;
    x_.close_after = true;
    // Lets a writer still under way report this failure instead of the closing of the socket.
    if (!x_.abort_err) x_.abort_err = err;
    Close();
    // With a writer still running this does nothing yet; the exchange then ends through
    // finishWriter.
    maybeEndExchange();
  }
  co_return err;
}

// Turns a bare end of stream into a message that tells a stale kept connection, a server that
// never answered and a head cut off midway apart.
Error H1ClientConn::headReadFailed(const Error& err) const {
  if (x_.abort_err) return x_.abort_err;
  if (Is(err, ErrEOF())) {
    if (!x_.got_bytes)
      return x_.reused ? Error("http: server closed idle connection")
                       : Error("http: server closed connection before response");
    return Error("http: unexpected EOF reading response head");
  }
  return err;
}

// Works through the heads already buffered without waiting. It returns kMore when bytes are
// missing, kInterim when the hook is to run, and kDone with out holding the response or an error.
H1ClientConn::HeadStep H1ClientConn::readHead(Request& req, const ExchangeOptions& opts, HeadRead& hr,
                                              Result<ResponsePtr>& out) {
  const uint64_t id = x_.id;
  for (;;) {
    const H1HeadScanner::State scan = hr.scanner.Scan(in_.View(), limits_);
    if (scan == H1HeadScanner::State::kIncomplete) return HeadStep::kMore;
    if (scan == H1HeadScanner::State::kError) {
      out = Errorf("http: malformed HTTP response: %s", std::string(hr.scanner.Error().message));
      return HeadStep::kDone;
    }

    const std::size_t head_size = hr.scanner.HeadSize();
    H1ResponseHead head;
    // One allocation for the fields: at most one per line past the status
    // line, and no more than the limit allows.
    const std::string_view head_text = in_.View().substr(0, head_size);
    head.header.Reserve(std::min(countLines(head_text), limits_.max_header_count));
    H1ResponseFraming framing;
    // The request method is needed because it affects whether a body follows: an answer to HEAD
    // has none, whatever its length field says.
    if (H1Error perr = ParseResponseHead(head_text, limits_, req.method, head, framing)) {
      out = Errorf("http: malformed HTTP response: %s", std::string(perr.message));
      return HeadStep::kDone;
    }
    // Only now, as head_text points into the buffer.
    in_.Consume(head_size);
    hr.scanner.Reset();

    const int status = head.status_code;
    if (status >= 100 && status < 200 && status != 101) {
      hr.interim_bytes += head_size;
      // Bounds both the number and the total size: the 17th interim response fails even if each
      // one is tiny.
      if (++hr.interim > kMaxInterimResponses || hr.interim_bytes > limits_.max_header_bytes) {
        out = Error("http: too many 1xx informational responses");
        return HeadStep::kDone;
      }
      if (status == 100) {
        releaseContinue();
      } else if (opts.got_1xx) {
        hr.interim_status = status;
        hr.interim_header = std::move(head.header);
        return HeadStep::kInterim;
      }
      // The next head may already be in the buffer, so it is scanned before asking for more bytes.
      continue;
    }

    // The final answer.
    x_.response_returned = true;
    if (header_timer_) header_timer_->cancel();
    if (x_.framing.expect_continue && !x_.continue_released && x_.writer_running) {
      // Answered without 100 Continue: the body stays unsent.
      x_.body_skipped = true;
      x_.close_after = true;
      releaseContinue();
    }
    if (!framing.keep_alive) x_.close_after = true;

    auto resp = std::make_unique<Response>();
    resp->status_code = status;
    resp->status = std::move(head.status);
    resp->proto_minor = head.proto_minor;
    resp->proto = protoText(head.proto_minor);
    resp->header = std::move(head.header);
    // An answer without a body reports 0 even if its header names a length, and a chunked one
    // reports -1.
    resp->content_length = framing.no_body ? 0 : framing.chunked ? -1 : framing.content_length;
    if (framing.chunked) resp->transfer_encoding.emplace_back("chunked");
    resp->close = x_.close_after;
    resp->tls = tls_;
    resp->request = &req;

    if (status == 101) {
      if (x_.writer_running) {
        out = Error("http: 101 response while the request body was being sent");
        return HeadStep::kDone;
      }
      // The connection becomes the caller's.
      resp->content_length = 0;
      // Bytes read past the head already belong to the new protocol, so they travel with the
      // connection.
      resp->upgraded = PrereadConn::Wrap(std::move(conn_), in_.Take());
      in_.Release();
      x_.ctx_watch.Stop();
      x_.response_done = true;
      x_.req = nullptr;
      x_.id = 0;
      busy_ = false;
      // Marked closed by hand, since Close() is for ending the connection: the pool forgets it
      // while the caller goes on using the socket.
      closed_ = true;
      NotifyClosed();
    } else if (framing.no_body || (!framing.chunked && framing.content_length == 0)) {
      finishResponse(id, true);
    } else if (!framing.chunked && framing.content_length > 0 && !x_.writer_running &&
               in_.Size() >= static_cast<uint64_t>(framing.content_length)) {
      // The whole body is here already: the connection is free for the
      // next exchange at once, not when the caller gets to read it.
      const auto n = static_cast<std::size_t>(framing.content_length);
      resp->body = std::make_shared<HeldBody>(in_.View().substr(0, n));
      // Must come before finishResponse, which keeps the connection only if its input buffer is
      // empty.
      in_.Consume(n);
      finishResponse(id, true);
    } else {
      resp->body = std::make_shared<H1ClientBody>(shared_from_this(), id, framing,
                                                  framing.chunked ? resp->TrailerPtr() : nullptr);
    }
    out = std::move(resp);
    return HeadStep::kDone;
  }
}

// The writer task: sends what sendBodyNow left, then reports its end. Exceptions stop here, since
// the task is detached and nobody would receive them.
async::Task<void> H1ClientConn::writeBody(std::shared_ptr<H1ClientConn> self, uint64_t id,
                                          async::Clock::duration continue_wait, async::Clock::duration header_timeout) {
  (void)self;  // keeps the connection alive while the body goes out
  Error err;
  try {
    err = co_await writeBodyBytes(id, continue_wait);
  } catch (const std::exception& e) {
    // Cancelled, or a body that threw: the server would wait for the rest.
    err = Errorf("http: writing request body: %s", e.what());
    abort(id, err);
  }
  if (x_.id != id) co_return;
  if (x_.req_body) (void)x_.req_body->Close();
  // Only a body sent in full counts as done; one that was skipped or cut off keeps the connection
  // from being reused.
  if (!err && !x_.abort_err && !x_.body_skipped) {
    x_.writer_done = true;
    armHeaderTimer(header_timeout);
  }
  // Comes last, as it may end the exchange and make the connection available to another one.
  finishWriter(id);
}

// Lays out one write: the head if still unsent, the size line, the data, and the closing line
// break. For a chunk of 16 bytes the size line is "10\r\n". The pieces point into out_, prefix and
// chunk_buf_, so none of these may change before the write is over.
std::size_t H1ClientConn::bodyPieces(std::size_t n, std::span<const char> (&pieces)[4], std::string& prefix) const {
  std::size_t count = 0;
  if (!x_.head_sent) pieces[count++] = asSpan(out_);
  if (x_.framing.chunked) {
    prefix.clear();
    appendHex(prefix, n);
    prefix += "\r\n";
    pieces[count++] = asSpan(prefix);
  }
  pieces[count++] = std::span<const char>(chunk_buf_.data(), n);
  if (x_.framing.chunked) pieces[count++] = asSpan("\r\n");
  return count;
}

std::size_t H1ClientConn::bodyChunk() {
  const std::size_t chunk = options_.write_buffer_size ? options_.write_buffer_size : kWriteChunk;
  // The size stays the same for the life of the connection, so later calls do not move a buffer
  // that pieces still point into.
  if (chunk_buf_.size() != chunk) chunk_buf_.resize(chunk);
  return chunk;
}

async::Task<Error> H1ClientConn::writeHeadAlone(uint64_t id) {
  const std::span<const char> head[] = {asSpan(out_)};
  std::span<const std::span<const char>> data(head);
  Error err;
  if (!writeNow(data, err)) err = co_await write(data);
  // Recorded only while the exchange is alive; an error that follows from closing must not replace
  // the reason for it.
  if (err && x_.id == id && !x_.abort_err && !closed_) x_.write_err = err;
  co_return err;
}

bool H1ClientConn::canSpliceOut() const { return socket_waiter_ != nullptr && conn_ && conn_->CanSplice(); }

// Returns without error only when the pipe is empty. A result of zero means the socket takes
// nothing now, so it waits until it can be written again.
async::Task<Error> H1ClientConn::drainPipe(net::SplicePipe& pipe, bool more_follows) {
  while (pipe.Held() > 0) {
    if (closed_ || !conn_) co_return readError(Error("http: connection closed"));
    Result<std::size_t> n = conn_->TrySpliceFromPipe(pipe.ReadEnd(), pipe.Held(), more_follows);
    if (!n.ok()) co_return readError(n.error());
    if (*n > 0) {
      pipe.Drained(*n);
      continue;
    }
    if (Error err = co_await socket_waiter_->WaitWritable()) co_return readError(err);
  }
  co_return Error();
}

// Sends the body from RoundTrip's own frame as long as neither source nor socket needs waiting.
// True means the body is finished or has failed; on false the writer task carries on from
// body_sent, head_sent and unwritten.
bool H1ClientConn::sendBodyNow(uint64_t id, async::Clock::duration header_timeout) {
  const H1RequestFraming& fr = x_.framing;
  if (fr.chunked || fr.content_length <= 0 || fr.expect_continue) return false;
  const std::size_t chunk = bodyChunk();
  std::string unused;
  while (x_.body_sent < fr.content_length) {
    // A long rest that can move socket to socket is the writer task's.
    if (fr.content_length - x_.body_sent >= kSpliceMin && canSpliceOut() && x_.req_body->CanSplice()) return false;
    const std::size_t want = std::min<uint64_t>(chunk, static_cast<uint64_t>(fr.content_length - x_.body_sent));
    std::optional<Result<std::size_t>> n = x_.req_body->ReadNow(std::span<char>(chunk_buf_.data(), want));
    if (!n) return false;
    // Bytes taken from the body cannot be read again, so from here on the request is not offered
    // for a retry.
    x_.body_touched = true;
    if (!n->ok()) {
      // An end here is always early, because the loop runs only while bytes are owed: a body
      // declared as 100 that stops after 60 fails with both numbers.
      abort(id, Is(n->error(), ErrEOF()) ? bodyShort(fr.content_length, x_.body_sent) : n->error());
      (void)x_.req_body->Close();
      return true;
    }
    // Nothing available, but no end either: the writer task can wait for it without spinning here.
    if (**n == 0) return false;
    x_.body_sent += static_cast<int64_t>(**n);
    std::span<const char> pieces[4];
    std::span<const std::span<const char>> data(pieces, bodyPieces(**n, pieces, unused));
    Error err;
    const bool over = writeNow(data, err);
    x_.head_sent = true;
    if (err) {
      x_.write_err = err;
      (void)x_.req_body->Close();
      return true;
    }
    if (!over) {
      if (data.data() != unwritten_) std::copy(data.begin(), data.end(), unwritten_);
      x_.unwritten = data.size();
      return false;
    }
  }
  (void)x_.req_body->Close();
  x_.writer_done = true;
  armHeaderTimer(header_timeout);
  return true;
}

// Sends the body in stages: leftovers, the head alone where it must go first, the data, and the
// chunked ending. Its result tells writeBody whether everything went out.
async::Task<Error> H1ClientConn::writeBodyBytes(uint64_t id, async::Clock::duration continue_wait) {
  const H1RequestFraming& fr = x_.framing;
  bool head_sent = x_.head_sent;
  // Checked after suspensions: while the task slept, the exchange may have been aborted or its
  // connection closed.
  auto gone = [this, id] { return x_.id != id || x_.abort_err || closed_; };
  if (x_.unwritten > 0) {
    // What sendBodyNow left: its pieces still point into out_ and chunk_buf_.
    const std::span<const std::span<const char>> rest(unwritten_, x_.unwritten);
    x_.unwritten = 0;
    if (Error err = co_await write(rest)) {
      if (!gone()) x_.write_err = err;
      co_return err;
    }
  }

  if (fr.expect_continue && continue_wait > async::Clock::duration::zero()) {
    // The head goes alone; the body waits for 100 Continue (or a final
    // answer, or the timeout).
    if (Error err = co_await writeHeadAlone(id)) co_return err;
    head_sent = true;
    // The 100 or the final answer may have arrived while the head was still being written; waiting
    // then would only lose time.
    if (!x_.continue_released && !gone()) {
      if (!continue_timer_) continue_timer_ = std::make_unique<asio::steady_timer>(conn_->Executor());
      continue_timer_->expires_after(continue_wait);
      (void)co_await continue_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (gone()) co_return readError(Error("http: exchange ended"));
    // No error, since the server has answered; body_skipped keeps writeBody from counting the body
    // as sent.
    if (x_.body_skipped) co_return Error();
  }

  if (!head_sent && fr.content_length < 0) {
    // A body of unknown length may be a stream that waits for the answer:
    // the head goes now. (A known length goes with the body's first bytes.)
    if (Error err = co_await writeHeadAlone(id)) co_return err;
    head_sent = true;
  }
  const bool chunked = fr.chunked;
  bodyChunk();
  std::string prefix;  // chunk size line
  net::SplicePipe pipe;  // opened when the body can move socket to socket
  int64_t sent = x_.body_sent;
  // A body of declared length ends with its last byte: no read is spent
  // just to see its end (the length is checked below all the same).
  while (fr.content_length < 0 || sent < fr.content_length) {
    x_.body_touched = true;
    BodyPtr body = x_.req_body;
    // Splicing moves bytes through a pipe without copying them into chunk_buf_. It needs a known
    // length, as chunk framing goes around the data, and a rest long enough to be worth it.
    if (!chunked && fr.content_length - sent >= kSpliceMin && canSpliceOut() && body->CanSplice() && pipe.Open()) {
      // Spliced data cannot carry the head in the same write, so the head goes out first.
      if (!head_sent) {
        if (Error err = co_await writeHeadAlone(id)) co_return err;
        head_sent = x_.head_sent = true;
      }
      const std::size_t want = std::min<uint64_t>(kSplicePiece, static_cast<uint64_t>(fr.content_length - sent));
      Result<std::size_t> n = std::size_t{0};
      if (auto now = body->SpliceNow(pipe.WriteEnd(), want)) {
        n = std::move(*now);
      } else {
        n = co_await body->SpliceTo(pipe.WriteEnd(), want);
      }
      if (gone()) co_return readError(Error("http: exchange ended"));
      if (n.ok()) {
        pipe.Filled(*n);
        sent += static_cast<int64_t>(*n);
        // The pipe is emptied before the next piece is fetched; otherwise data sent from memory
        // after a refused splice could overtake it.
        if (Error err = co_await drainPipe(pipe, sent < fr.content_length)) {
          if (!gone()) x_.write_err = err;
          co_return err;
        }
        continue;
      }
      // The length check after the loop decides whether this end came too early.
      if (Is(n.error(), ErrEOF())) break;
      if (!Is(n.error(), net::ErrSpliceUnsupported())) {
        abort(id, n.error());
        co_return n.error();
      }
      // Refused after all: this piece goes through memory.
    }
    std::size_t want = chunk_buf_.size();
    if (fr.content_length >= 0) want = std::min<uint64_t>(want, static_cast<uint64_t>(fr.content_length - sent));
    const std::span<char> into(chunk_buf_.data(), want);
    Result<std::size_t> n = std::size_t{0};
    if (auto now = body->ReadNow(into)) {
      n = std::move(*now);
    } else {
      n = co_await body->Read(into);
    }
    if (gone()) co_return readError(Error("http: exchange ended"));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      abort(id, n.error());
      co_return n.error();
    }
    // Must not be written: in chunked coding a chunk of size zero marks the end of the body.
    if (*n == 0) continue;
    sent += static_cast<int64_t>(*n);
    // bodyPieces looks at the shared flag, so the local one is copied over to add the head to the
    // first write only.
    x_.head_sent = head_sent;
    std::span<const char> pieces[4];
    std::span<const std::span<const char>> data(pieces, bodyPieces(*n, pieces, prefix));
    Error err;
    if (!writeNow(data, err)) err = co_await write(data);
    if (err) {
      if (!gone()) x_.write_err = err;
      co_return err;
    }
    head_sent = true;
  }
  // Reached with too few bytes when the body ended early. The server still waits for the rest, so
  // the exchange is aborted.
  if (fr.content_length >= 0 && sent != fr.content_length) {
    Error err = bodyShort(fr.content_length, sent);
    abort(id, err);
    co_return err;
  }
  std::string tail;
  // No body piece has carried the head, so it goes out with the tail.
  if (!head_sent) tail = out_;
  if (chunked) {
    tail += "0\r\n";
    // Trailer values are read only now, after the body's end. The request may already have been
    // let go if the response finished first.
    if (x_.req) {
      for (const Header::Field& f : x_.req->trailer.Fields()) {
        // Names without a value yet, and values not allowed in a field, are left out.
        if (f.placeholder || !ValidHeaderFieldValue(f.value)) continue;
        tail += f.name;
        tail += ": ";
        tail += f.value;
        tail += "\r\n";
      }
    }
    // The blank line ends the trailer section; without trailers the whole ending is "0\r\n\r\n".
    tail += "\r\n";
  }
  if (!tail.empty()) {
    const std::span<const char> last[] = {asSpan(tail)};
    std::span<const std::span<const char>> data(last);
    Error err;
    if (!writeNow(data, err)) err = co_await write(data);
    if (err) {
      if (!gone()) x_.write_err = err;
      co_return err;
    }
  }
  co_return Error();
}

}  // namespace ferni::lib::http::detail
