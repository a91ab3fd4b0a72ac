#include "lib/http/h1/h1_conn.h"

#include <algorithm>

#include "lib/http/errors.h"
#include "lib/http/h1/h1_wire.h"
#include "lib/http/server_internal.h"
#include "lib/http/status.h"

namespace ferni::lib::http::detail {

namespace {

// Unread request bodies up to this size are read and dropped so that the
// connection can serve another request; longer ones end it.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Connections that have served fewer requests park as soon as they are idle;
// busier ones keep their read buffer and wait with a plain read (no system
// call to arm it) until the sweep parks them.
constexpr int kHotAfter = 3;
// How long a closing connection waits for the peer's remaining bytes.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Enough for the unread rest of most uploads: the peer's pending bytes must
// be taken, or the close resets a client still sending before it reads.
constexpr std::size_t kLingerBytes = 4 << 20;

}  // namespace

H1Conn::H1Conn(std::shared_ptr<Server> server, net::ConnPtr conn, ConnInfo info)
    : server_(std::move(server)),
      opts_(server_->Options()),
      conn_(std::move(conn)),
      raw_conn_(conn_.get()),
      tls_(std::move(info.tls)) {
  waiter_ = dynamic_cast<net::ReadinessWaiter*>(conn_.get());
  direct_ = dynamic_cast<net::DirectReader*>(conn_.get());
  started_at_ = async::CoarseNow();
  local_ = conn_->LocalAddr();
  idle_timeout_ = opts_.idle_timeout > Duration() ? opts_.idle_timeout : opts_.read_timeout;
  limits_.max_header_bytes = opts_.max_header_bytes > 0 ? opts_.max_header_bytes : (1 << 20);
  limits_.max_header_count = opts_.max_header_count > 0 ? opts_.max_header_count : 100;
  // Every read here has a deadline, which bounds one that misses a reset
  // (see EnableDrainHints); a connection handed on gets plain reads back.
  if (opts_.idle_timeout > Duration() && (opts_.read_timeout > Duration() || opts_.read_header_timeout > Duration()))
    conn_->EnableDrainHints(/*all_reads=*/true);
}

H1Conn::~H1Conn() {
  // Not pooled: this may run off the loop (when a runtime is torn down).
  x_.reset();
  server_->connEnded();
}

namespace {
constexpr std::size_t kMaxPooledExchanges = 128;
}

void H1Conn::Exchange::Recycle() {
  ReleaseWriteBuffer(out);
  std::string().swap(out);
  req.header.Clear();
  req.trailer.Clear();
  req.SetContext(async::Ctx());
  req.body = NoBody();
  OwnBody();
  req.tls.reset();
  expect_continue_ = false;
  req_read_deadline_ = req_write_deadline_ = soft_read_ = soft_write_ = kNever;
  soft_read_fired_ = soft_write_fired_ = soft_reading_ = soft_writing_ = false;
  bg_wait_.reset();
  body_wait_.reset();
  req_cancel_ = async::CancelFunc();
  req_ctx_made_ = false;
  bg_ = BackgroundRead::kNone;
  bg_waiting_ = false;
  bg_error_ = Error();
}

void H1Conn::Exchange::OwnBody() {
  if (body.use_count() == 1) return;
  body->EndHandler();
  body = std::make_shared<H1Body>(body->Conn());
}

void H1Conn::acquireExchange() {
  thread_local std::vector<std::unique_ptr<Exchange>> pool;
  exchange_pool_ = &pool;
  if (!pool.empty()) {
    x_ = std::move(pool.back());
    pool.pop_back();
    x_->body->Rebind(*this);
    x_->writer.Rebind(*this);
    return;
  }
  x_ = std::make_unique<Exchange>(*this);
}

void H1Conn::releaseExchange() {
  in_.Release();
  soft_timer_.reset();
  soft_timer_armed_ = false;
  lendExchange();
}

void H1Conn::lendExchange() {
  if (!x_) return;
  x_->Recycle();
  if (exchange_pool_ && exchange_pool_->size() < kMaxPooledExchanges) exchange_pool_->push_back(std::move(x_));
  x_.reset();
}

void H1Conn::setState(ConnState s) {
  state_ = s;
  server_->NotifyConnState(*raw_conn_, s);
}

namespace {
// During a graceful shutdown a new connection that has not sent its first
// request yet gets this long to do so: its client has likely sent it already,
// and closing would lose it.
constexpr async::Clock::duration kNewConnGrace = std::chrono::seconds(5);
// A keep-alive connection that went idle only a moment ago may have its next
// request on the wire: closing it then would reset that request. It gets
// this long to send it (answered with "Connection: close") before it ends.
constexpr async::Clock::duration kShutdownIdleLinger = std::chrono::seconds(1);
}  // namespace

bool H1Conn::inNewGrace(TimePoint now) const { return state_ == ConnState::kNew && now - started_at_ < kNewConnGrace; }

bool H1Conn::inShutdownGrace(TimePoint now) const {
  return inNewGrace(now) || now - idle_since_ < kShutdownIdleLinger;
}

void H1Conn::StartShutdown() {
  shutdown_ = true;
  if (!inShutdownGrace(async::CoarseNow())) endIfIdle();
}

void H1Conn::endIfIdle() {
  if (!conn_) return;
  if (phase_ == Phase::kParked) {
    // Bytes already here wake it to serve them.
    if (!conn_->InputPending()) conn_->Close();
  } else if (waitingForRequest()) {
    cutIdleRead();  // its read may have taken a request already
  }
}

void H1Conn::cutIdleRead() {
  if (phase_ != Phase::kWaiting || !reading_ || !park_sig_) return;
  phase_ = Phase::kWaitCut;
  park_sig_->emit(asio::cancellation_type::terminal);
}

bool H1Conn::bodyEndsConnection(bool handler_done) {
  if (body().Done()) return false;
  // A client that waits for "100 Continue" may never send the body.
  if (x_->expect_continue_ && !writer().ContinueSent()) return true;
  // A handler still at work that reads while it writes is trusted to read
  // on; what it leaves is dropped, or lingered over, after it returns.
  if (!handler_done && writer().FullDuplex()) return false;
  return !body().CanDropRest(handler_done, kMaxDrain);
}

void H1Conn::ForceClose() {
  shutdown_ = true;
  if (conn_) conn_->Close();
}

void H1Conn::CheckDeadlines(async::Clock::time_point now) {
  if (!conn_ || timed_out_) return;
  if ((reading_ && now >= read_fatal_) || (writing_ && now >= write_fatal_)) {
    timed_out_ = true;
    conn_->Close();
    return;
  }
  if (shutdown_ && (waitingForRequest() || phase_ == Phase::kParked) && !inShutdownGrace(now)) {
    endIfIdle();
    return;
  }
  // Park a connection that has been idle for a while (only the idle read is
  // in flight in its coroutine, so cancelling the coroutine cancels it).
  if (waitingForRequest() && waiter_ && x_ && in().Empty() && now - idle_since_ >= server_->parkAfter()) cutIdleRead();
  // A handler still running at a sweep gets the read that notices a
  // vanished client; most requests end well before one, and starting it
  // for each would cost a coroutine and a system call per request.
  if (phase_ == Phase::kInHandler && x_ && body().Done()) startBackgroundRead();
}

void H1Conn::armSoftTimer(TimePoint t) {
  if (!conn_ || !x_) return;
  if (!soft_timer_) soft_timer_ = std::make_unique<asio::steady_timer>(conn_->Executor());
  if (soft_timer_armed_ && soft_timer_->expiry() <= t) return;  // an earlier wake is due
  soft_timer_->expires_at(t);
  soft_timer_armed_ = true;
  const uint64_t wait = ++soft_timer_waits_;
  soft_timer_->async_wait([self = shared_from_this(), wait](const async::ErrorCode& ec) {
    // (A wait cut by a later one ends after that one began.)
    if (self->soft_timer_waits_ == wait) self->soft_timer_armed_ = false;
    if (ec || !self->x_) return;
    const auto now = async::Clock::now();
    if (self->x_->soft_reading_ && now >= self->x_->soft_read_) {
      self->x_->soft_read_fired_ = true;
      self->x_->soft_read_sig_.emit(asio::cancellation_type::terminal);
    }
    if (self->x_->soft_writing_ && now >= self->x_->soft_write_) {
      self->x_->soft_write_fired_ = true;
      self->x_->soft_write_sig_.emit(asio::cancellation_type::terminal);
    }
    // A later deadline set meanwhile needs its own wake.
    const TimePoint next = std::min(self->x_->soft_read_ > now ? self->x_->soft_read_ : kNever,
                                    self->x_->soft_write_ > now ? self->x_->soft_write_ : kNever);
    if (next != kNever) self->armSoftTimer(next);
  });
}

async::Task<Result<std::size_t>> H1Conn::cancellableRead(std::span<char> buf) {
  if (async::Clock::now() >= x_->soft_read_) co_return ErrIOTimeout();
  x_->soft_reading_ = true;
  x_->soft_read_fired_ = false;
  Result<std::size_t> n = co_await conn_->ReadSomeUntilCut(buf, x_->soft_read_sig_.slot());
  x_->soft_reading_ = false;
  if (x_->soft_read_fired_) co_return ErrIOTimeout();
  co_return n;
}

async::Task<Error> H1Conn::cancellableWrite(std::span<const std::span<const char>> data) {
  if (async::Clock::now() >= x_->soft_write_) co_return ErrIOTimeout();
  x_->soft_writing_ = true;
  x_->soft_write_fired_ = false;
  Error err = co_await conn_->WriteUntilCut(data, x_->soft_write_sig_.slot());
  x_->soft_writing_ = false;
  if (x_->soft_write_fired_) {
    // A write cut off midway leaves the stream unframed.
    if (conn_) conn_->Close();
    co_return ErrIOTimeout();
  }
  co_return err;
}

Error H1Conn::beginRead(TimePoint fatal) {
  if (!conn_) return ErrHijacked();
  if (timed_out_) return ErrIOTimeout();
  if (fatal != kNever && async::CoarseNow() >= fatal) {
    timed_out_ = true;
    conn_->Close();
    return ErrIOTimeout();
  }
  reading_ = true;
  read_fatal_ = fatal;
  return {};
}

async::Task<Result<std::size_t>> H1Conn::startedRead(std::span<char> buf) {
  if (x_ && x_->soft_read_ != kNever) return cancellableRead(buf);
  return conn_->ReadSome(buf);
}

Result<std::size_t> H1Conn::endRead(Result<std::size_t> n, bool into_in) {
  reading_ = false;
  read_fatal_ = kNever;
  if (!n.ok() && timed_out_) return ErrIOTimeout();
  if (into_in && n.ok()) in().Commit(*n);
  return n;
}

async::Task<Result<std::size_t>> H1Conn::readConn(std::span<char> buf, TimePoint fatal, bool into_in) {
  if (Error err = beginRead(fatal)) co_return err;
  Result<std::size_t> n = co_await startedRead(buf);
  co_return endRead(std::move(n), into_in);
}

Result<std::size_t> H1Conn::readConnNow(std::span<char> buf, TimePoint fatal) {
  if (!conn_ || timed_out_) return std::size_t{0};
  if (fatal != kNever && async::CoarseNow() >= fatal) return std::size_t{0};
  if (x_->soft_read_ != kNever && async::Clock::now() >= x_->soft_read_) return std::size_t{0};
  return conn_->TryRead(buf);
}

Result<std::size_t> H1Conn::spliceConnNow(int pipe_wr, std::size_t max, TimePoint fatal) {
  if (!conn_ || timed_out_) return std::size_t{0};
  if (fatal != kNever && async::CoarseNow() >= fatal) return std::size_t{0};
  if (x_->soft_read_ != kNever && async::Clock::now() >= x_->soft_read_) return std::size_t{0};
  return conn_->TrySpliceToPipe(pipe_wr, max);
}

async::Task<Result<std::size_t>> H1Conn::spliceConn(int pipe_wr, std::size_t max, TimePoint fatal) {
  if (Error err = beginRead(fatal)) co_return err;
  Result<std::size_t> n = std::size_t{0};
  for (;;) {
    n = conn_ ? conn_->TrySpliceToPipe(pipe_wr, max) : Result<std::size_t>(ErrHijacked());
    if (!n.ok() || *n > 0) break;
    // Nothing there: wait as a read would, under the same deadlines.
    Error err;
    if (x_->soft_read_ != kNever) {
      if (async::Clock::now() >= x_->soft_read_) {
        n = ErrIOTimeout();
        break;
      }
      x_->soft_reading_ = true;
      x_->soft_read_fired_ = false;
      err = co_await waiter_->WaitReadableUntilCut(x_->soft_read_sig_.slot());
      x_->soft_reading_ = false;
      if (x_->soft_read_fired_) err = ErrIOTimeout();
    } else {
      err = co_await waiter_->WaitReadable();
    }
    if (err) {
      n = err;
      break;
    }
  }
  co_return endRead(std::move(n), /*into_in=*/false);
}

namespace {
async::Task<Result<std::size_t>> failedRead(Error err) { co_return err; }
}  // namespace

async::Task<Result<std::size_t>> H1Conn::fill(TimePoint fatal, std::size_t max_capacity) {
  std::span<char> space = in().Space(1024, max_capacity);
  if (space.empty()) return failedRead(Error("http: buffer full"));
  return readConn(space, fatal, /*into_in=*/true);
}

Error H1Conn::fillSpace(TimePoint fatal, std::size_t max_capacity, std::span<char>& space) {
  space = in().Space(1024, max_capacity);
  if (space.empty()) return Error("http: buffer full");
  return beginRead(fatal);
}

Result<std::size_t> H1Conn::writeDirect(std::span<const std::span<const char>> data, std::span<const char>* rest,
                                        bool more_follows) {
  std::size_t count = 0;
  for (const auto& piece : data)
    if (!piece.empty()) rest[count++] = piece;
  if (count == 0) return count;
  auto sent = conn_->TryWrite(std::span<const std::span<const char>>(rest, count), more_follows);
  if (!sent.ok()) return sent.error();
  std::size_t first = 0;
  std::size_t left = *sent;
  while (first < count && left >= rest[first].size()) left -= rest[first++].size();
  if (first < count) rest[first] = rest[first].subspan(left);
  std::copy(rest + first, rest + count, rest);
  return count - first;
}

bool H1Conn::startWrite(std::span<const std::span<const char>>& data, std::span<const char>* rest,
                        bool more_follows, Error& err) {
  if (!conn_) {
    err = ErrHijacked();
    return false;
  }
  if (timed_out_) {
    err = ErrIOTimeout();
    return false;
  }
  const TimePoint fatal = x_->req_write_deadline_;
  if (fatal != kNever && async::CoarseNow() >= fatal) {
    timed_out_ = true;
    conn_->Close();
    err = ErrIOTimeout();
    return false;
  }
  // Most responses fit the socket's buffer: send them now, without a trip
  // through the event loop. Whatever the socket does not take (or any
  // error, reported the usual way) goes the asynchronous road.
  // A handler's write deadline only matters for a wait, and this takes none.
  if (data.size() <= kDirectPieces && (x_->soft_write_ == kNever || async::CoarseNow() < x_->soft_write_)) {
    auto n = writeDirect(data, rest, more_follows);
    if (!n.ok()) {
      err = n.error();
      return false;
    }
    if (*n == 0) {
      err = Error();
      return false;
    }
    data = std::span<const std::span<const char>>(rest, *n);
  }
  return true;
}

async::Task<Error> H1Conn::writeConn(std::span<const std::span<const char>> data, bool more_follows) {
  std::span<const char> rest[kDirectPieces];
  Error err;
  if (!startWrite(data, rest, more_follows, err)) co_return err;
  co_return co_await writeRest(data);
}

async::Task<Error> H1Conn::writeRest(std::span<const std::span<const char>> data) {
  writing_ = true;
  write_fatal_ = x_->req_write_deadline_;
  Error err;
  if (x_->soft_write_ != kNever) {
    err = co_await cancellableWrite(data);
  } else {
    err = co_await conn_->Write(data);
  }
  writing_ = false;
  write_fatal_ = kNever;
  if (err && timed_out_) co_return ErrIOTimeout();
  co_return err;
}

async::Ctx H1Conn::MakeRequestCtx() {
  x_->req_ctx_made_ = true;
  if (spare_req_scope_) {
    x_->req_cancel_ = std::move(spare_req_scope_);
    return x_->req_cancel_.Context();
  }
  auto [ctx, cancel] = async::WithCancel(conn_ctx_);
  x_->req_cancel_ = std::move(cancel);
  return ctx;
}

void H1Conn::startBackgroundRead() {
  // Only the handler's time needs it, and only once it made the context.
  if (!x_->req_ctx_made_ || x_->bg_ != Exchange::BackgroundRead::kNone || phase_ != Phase::kInHandler || !conn_ ||
      !in().Empty())
    return;
  x_->bg_ = Exchange::BackgroundRead::kRunning;
  asio::co_spawn(conn_->Executor(), backgroundRead(shared_from_this()),
                 asio::bind_cancellation_slot(x_->bg_sig_.slot(), [self = shared_from_this()](std::exception_ptr) {
                   self->x_->bg_ = Exchange::BackgroundRead::kNone;
                   if (self->x_->bg_wait_) self->x_->bg_wait_->cancel();
                 }));
}

async::Task<void> H1Conn::backgroundRead(std::shared_ptr<H1Conn> keep_alive) {
  (void)keep_alive;
  // Waits for readiness before reading: a read tried at once would almost
  // always find nothing, a system call wasted on every request.
  if (waiter_) {
    x_->bg_waiting_ = true;
    Error err = co_await waiter_->WaitReadable();
    x_->bg_waiting_ = false;
    if (err) {
      if (x_->bg_ == Exchange::BackgroundRead::kCancelled) co_return;
      x_->bg_error_ = err;
      if (x_->req_ctx_made_) x_->req_cancel_();
      co_return;
    }
    if (x_->bg_ == Exchange::BackgroundRead::kCancelled || !conn_) co_return;
  }
  std::span<char> space = in().Space(1024, kReadBufferSize);
  Result<std::size_t> n = co_await conn_->ReadSome(space);
  if (n.ok()) {
    in().Commit(*n);  // the start of a pipelined request
    co_return;
  }
  if (x_->bg_ == Exchange::BackgroundRead::kCancelled) co_return;
  x_->bg_error_ = n.error();
  if (x_->req_ctx_made_) x_->req_cancel_();
}

async::Task<void> H1Conn::waitBackgroundRead(bool cancel) {
  if (x_->bg_ == Exchange::BackgroundRead::kNone) co_return;
  if (cancel || phase_ == Phase::kInHandler || !conn_) {
    x_->bg_ = Exchange::BackgroundRead::kCancelled;
    x_->bg_sig_.emit(asio::cancellation_type::terminal);
  }
  if (!x_->bg_wait_) x_->bg_wait_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  while (x_->bg_ != Exchange::BackgroundRead::kNone) {
    x_->bg_wait_->expires_at(TimePoint::max());
    co_await x_->bg_wait_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

async::Task<void> H1Conn::endHandlerBody() {
  if (!body().ReadInFlight()) co_return;
  if (!x_->body_wait_) x_->body_wait_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  body().SetIdleTimer(x_->body_wait_.get());
  while (body().ReadInFlight()) {
    x_->body_wait_->expires_at(TimePoint::max());
    co_await x_->body_wait_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  body().SetIdleTimer(nullptr);
}

async::Task<void> H1Conn::refuse(int status, std::string_view message) {
  std::string resp;
  appendStatusLine(resp, status);
  resp += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  appendInt(resp, status);
  resp += ' ';
  resp += StatusText(status);
  if (!message.empty()) {
    resp += ": ";
    resp += message;
  }
  x_->req_write_deadline_ =
      opts_.write_timeout > Duration() ? async::Clock::now() + opts_.write_timeout.ToChrono() : kNever;
  (void)co_await writeConn(asSpan(resp));
}

async::Task<void> H1Conn::closeGracefully() {
  if (!conn_) co_return;
  if (timed_out_) {
    conn_->Close();
    co_return;
  }
  // Half-close, then read (and drop) for a moment: closing with unread
  // bytes would make the kernel reset the connection, and the peer could
  // lose the response it has not read yet.
  (void)co_await conn_->CloseWrite();
  in().Consume(in().Size());
  const TimePoint until = async::Clock::now() + kLinger;
  x_->soft_read_ = until;
  armSoftTimer(until);
  std::size_t dropped = 0;
  while (conn_ && dropped < kLingerBytes) {
    std::span<char> space = in().Space(1024, kReadBufferSize);
    Result<std::size_t> n = co_await readConn(space, until);
    if (!n.ok()) break;
    dropped += *n;
  }
  if (conn_) conn_->Close();
}

async::Task<bool> H1Conn::handOffH2(std::string_view head) {
  ProtocolHandler* h2 = opts_.protocols.h2c ? server_->FindProtocolHandler("h2") : nullptr;
  if (!h2) co_return false;
  std::string preread(head);
  in().Consume(head.size());
  // The preface continues with "SM\r\n\r\n".
  while (in().Size() < 6) {
    if (Result<std::size_t> n = co_await fill(read_fatal_, kReadBufferSize); !n.ok()) {
      finish();
      co_return true;
    }
  }
  if (in().View().substr(0, 6) != "SM\r\n\r\n") {
    finish();
    co_return true;
  }
  preread += in().Take();
  server_->UntrackConn(this);
  conn_->EnableDrainHints(/*all_reads=*/false);
  net::ConnPtr conn = std::move(conn_);
  ConnInfo info;
  info.tls = tls_;
  co_await h2->ServeConn(*server_, std::move(conn), std::move(info), std::move(preread));
  co_return true;
}

void H1Conn::Start(std::shared_ptr<H1Conn> c) {
  auto ex = c->conn_->Executor();
  auto sig = std::make_shared<asio::cancellation_signal>();
  c->park_sig_ = sig;
  asio::co_spawn(ex, [c]() -> async::Task<void> { co_await c->Serve(); },
                 asio::bind_cancellation_slot(sig->slot(), [c, sig](std::exception_ptr e) {
                   sig->slot().clear();
                   if (!e) return;
                   c->server_->logConnException(e);
                   c->finish();
                 }));
}

void H1Conn::park() {
  // The idle deadline keeps counting while parked.
  releaseExchange();
  phase_ = Phase::kParked;
  reading_ = true;
  read_fatal_ = idle_deadline_;
  // The parked connection owns itself until the wait ends; the callback
  // then holds a plain pointer (small enough to need no allocation).
  self_ = shared_from_this();
  waiter_->OnReadable([raw = this](Error err) {
    std::shared_ptr<H1Conn> self = std::move(raw->self_);
    self->phase_ = Phase::kWoken;
    self->reading_ = false;
    self->read_fatal_ = kNever;
    if (err || !self->conn_ || self->timed_out_) {
      self->finish();
      return;
    }
    Start(self);
  });
}

void H1Conn::finish() {
  if (phase_ == Phase::kFinished) return;
  phase_ = Phase::kFinished;
  if (soft_timer_) soft_timer_->cancel();
  if (conn_) {
    conn_->Close();
    server_->UntrackConn(this);
    setState(ConnState::kClosed);
  }
  releaseExchange();
}

async::Task<void> H1Conn::Serve() {
  auto self = shared_from_this();
  if (phase_ == Phase::kUnstarted) {
    phase_ = Phase::kActive;
    server_->TrackConn(this, conn_->Executor());
    setState(ConnState::kNew);
    conn_ctx_ = server_->NewConnContext(*conn_);
  }
  if (!x_) acquireExchange();
  const Duration header_timeout =
      opts_.read_header_timeout > Duration() ? opts_.read_header_timeout : opts_.read_timeout;
  auto after = [](Duration d) { return d > Duration() ? async::CoarseNow() + d.ToChrono() : kNever; };

  bool first = state_ == ConnState::kNew;
  H1HeadScanner scanner;
  while (conn_) {
    // Wait for the next request. A connection idle for a while is parked:
    // it gives up its buffers and this coroutine, and waits for readiness.
    if (in().Empty()) {
      if (!first && state_ != ConnState::kIdle) setState(ConnState::kIdle);
      // A graceful shutdown ends only a truly idle connection: one whose
      // next request is arriving gets it answered, and one that joined
      // during the shutdown gets a few seconds for its first (the client has
      // likely sent it already).
      if (!first && phase_ != Phase::kWoken) idle_since_ = async::CoarseNow();
      if (shutdown_ && !inShutdownGrace(async::CoarseNow()) && !conn_->InputPending()) break;
      TimePoint wait_until = first ? after(header_timeout) : idle_deadline_;
      if (shutdown_) wait_until = std::min(wait_until, async::CoarseNow() + kShutdownIdleLinger);
      // A connection that has not shown itself busy parks at once: most
      // such connections stay idle, and a parked one costs little memory.
      if (waiter_ && requests_ < kHotAfter && phase_ != Phase::kWoken) {
        idle_deadline_ = wait_until;
        park();
        co_return;
      }
      phase_ = Phase::kWaiting;
      if (x_->bg_ == Exchange::BackgroundRead::kNone) lendExchange();
      // (The read is awaited here, not through fill: one coroutine fewer
      // per request.)
      Result<std::size_t> got = std::size_t{0};
      std::span<char> space;
      if (Error err = fillSpace(wait_until, kReadBufferSize, space)) {
        got = std::move(err);
      } else {
        Result<std::size_t> n = std::size_t{0};
        if (net::DirectReader* direct = directRead()) {
          n = co_await net::DirectRead{direct, space};
        } else {
          n = co_await startedRead(space);
        }
        got = endRead(std::move(n), /*into_in=*/true);
      }
      if (!x_) acquireExchange();
      const bool failed = !got.ok();
      const bool cut = phase_ == Phase::kWaitCut;
      phase_ = Phase::kActive;
      if (cut) {
        co_await asio::this_coro::reset_cancellation_state();
        if (failed && conn_ && !timed_out_ && in().Empty()) {
          if (shutdown_) continue;  // ends above unless a request is arriving
          park();
          co_return;
        }
      }
      if (failed) break;
    }
    if (!first || state_ == ConnState::kNew) setState(ConnState::kActive);
    first = false;

    // The head.
    const TimePoint head_start = async::CoarseNow();
    const TimePoint head_deadline = header_timeout > Duration() ? head_start + header_timeout.ToChrono() : kNever;
    scanner.Reset();
    H1HeadScanner::State scan;
    const std::size_t max_head = limits_.max_header_bytes + 4096;
    while ((scan = scanner.Scan(in().View(), limits_)) == H1HeadScanner::State::kIncomplete) {
      Result<std::size_t> n = std::size_t{0};
      std::span<char> space;
      if (Error err = fillSpace(head_deadline, max_head, space)) {
        n = std::move(err);
      } else {
        Result<std::size_t> got = std::size_t{0};
        if (net::DirectReader* direct = directRead()) {
          got = co_await net::DirectRead{direct, space};
        } else {
          got = co_await startedRead(space);
        }
        n = endRead(std::move(got), /*into_in=*/true);
      }
      if (!n.ok()) {
        if (timed_out_ || !conn_) break;
        if (in().Size() >= max_head) scan = H1HeadScanner::State::kError;
        break;
      }
    }
    if (scan != H1HeadScanner::State::kComplete) {
      if (scan == H1HeadScanner::State::kError && conn_) {
        const H1Error& e = scanner.Error();
        co_await refuse(e.status ? e.status : 431, e.status ? e.message : "request header too large");
        co_await closeGracefully();
      }
      break;
    }

    // Parse into the reused request.
    const std::size_t head_size = scanner.HeadSize();
    std::string_view head = in().View().substr(0, head_size);
    req().header.Clear();
    req().trailer.Clear();
    req().transfer_encoding.clear();
    req().close = false;
    H1Framing framing;
    H1Error perr = ParseRequestHead(head, limits_, req(), framing);
    if (framing.h2_preface) {
      // Prior knowledge holds only from the connection's first bytes on.
      const bool opening = requests_ == 0;
      if (opening && co_await handOffH2(head)) co_return;
      co_await refuse(505, opening ? "HTTP/2 is not enabled" : "the HTTP/2 preface must open the connection");
      co_await closeGracefully();
      break;
    }
    if (perr) {
      co_await refuse(perr.status, perr.message);
      co_await closeGracefully();
      break;
    }
    in().Consume(head_size);
    req().remote_addr = conn_->RemoteAddr();
    // A layer may learn the addresses from the connection's first bytes.
    if (requests_ == 0) local_ = conn_->LocalAddr();
    req().local_addr = local_;
    req().tls = tls_;
    req().body = NoBody();
    x_->OwnBody();
    body().Reset(framing);
    if (framing.chunked || framing.content_length > 0) req().body = x_->body;
    x_->expect_continue_ = framing.expect_continue && !body().Done();
    writer().Reset(req().method == "HEAD");
    x_->req_read_deadline_ = opts_.read_timeout > Duration() ? head_start + opts_.read_timeout.ToChrono() : kNever;
    x_->req_write_deadline_ = after(opts_.write_timeout);
    x_->soft_read_ = x_->soft_write_ = kNever;
    x_->req_ctx_made_ = false;
    req().SetCtxSource(this);

    ++requests_;
    phase_ = Phase::kInHandler;
    // The handler is awaited here rather than through CallHandler: one
    // coroutine less per request; and its main part alone, when it comes
    // in steps: one more.
    Error herr;
    if (SteppedHandler* stepped = opts_.handler->Stepped()) {
      bool begun = false;
      try {
        async::Task<Error> work = stepped->Begin(writer(), req());
        begun = true;
        Error err = co_await std::move(work);
        begun = false;
        if (std::optional<async::Task<void>> more = stepped->Finish(req(), std::move(err))) co_await std::move(*more);
      } catch (...) {
        if (begun) stepped->Abandon(req());
        herr = HandlerPanicked(opts_, req());
      }
    } else {
      try {
        co_await opts_.handler->ServeHTTP(writer(), req());
      } catch (...) {
        herr = HandlerPanicked(opts_, req());
      }
    }
    phase_ = Phase::kActive;
    body().EndHandler();
    req().SetContext(async::Ctx());
    x_->soft_read_ = x_->soft_write_ = kNever;
    if (x_->req_ctx_made_) {
      // A scope that nothing saw end serves the next request as well.
      if (x_->req_cancel_.EndUnlessUnobserved()) spare_req_scope_ = std::move(x_->req_cancel_);
      x_->req_cancel_ = async::CancelFunc();
    }
    if (writer().IsHijacked()) {
      co_await endHandlerBody();
      co_await waitBackgroundRead();
      co_return;
    }
    if (herr || writer().Aborted()) {
      co_await waitBackgroundRead();
      if (conn_) conn_->Close();
      co_await endHandlerBody();
      break;
    }
    // The response goes out first: a client may wait for it before it sends
    // the rest that a read left in flight waits for. Most go out at once,
    // without a coroutine of their own.
    Error ferr;
    if (!writer().FinishNow(ferr)) ferr = co_await writer().Finish();
    if (ferr) {
      co_await waitBackgroundRead();
      if (conn_) conn_->Close();
      co_await endHandlerBody();
      break;
    }
    // (Most bodies are done by now: no coroutine for them.)
    if (body().ReadInFlight()) co_await endHandlerBody();
    if (writer().CloseAfter()) {
      // No next request: a read still watching for a vanished client ends.
      co_await waitBackgroundRead(true);
      co_await closeGracefully();
      break;
    }
    // A wait for readiness would miss bytes that came before it began (the
    // loop takes readiness once): the next request is read the usual way.
    if (x_->bg_ != Exchange::BackgroundRead::kNone && x_->bg_waiting_) co_await waitBackgroundRead(true);
    // A read started to notice a vanished client is the next request's.
    if (x_->bg_ != Exchange::BackgroundRead::kNone) {
      reading_ = true;
      read_fatal_ = after(idle_timeout_);
      co_await waitBackgroundRead();
      reading_ = false;
      read_fatal_ = kNever;
      if (x_->bg_error_) break;
    }
    // The head promised another request: what is left of the body goes.
    if (!body().Done()) {
      x_->req_read_deadline_ = after(idle_timeout_);
      phase_ = Phase::kDraining;
      const bool drained = co_await body().Drain(kMaxDrain);
      phase_ = Phase::kActive;
      if (!drained) {
        co_await closeGracefully();
        break;
      }
    }
    ReleaseWriteBuffer(out());
    idle_deadline_ = after(idle_timeout_);
  }
  co_await waitBackgroundRead();
  finish();
}

}  // namespace ferni::lib::http::detail
