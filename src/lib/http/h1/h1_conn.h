// One HTTP/1.x connection of the server (internal): the request loop, the
// deadlines, parking while idle and the graceful end.
#pragma once

#include <memory>
#include <string>

#include "lib/async/asio.h"
#include "lib/http/buffers.h"
#include "lib/http/h1/h1_body.h"
#include "lib/http/h1/h1_parser.h"
#include "lib/http/h1/h1_writer.h"
#include "lib/http/request.h"
#include "lib/http/server.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::http::detail {

namespace asio = boost::asio;

class H1Conn final : public ServedConn, public RequestCtxSource, public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<Server> server, net::ConnPtr conn, ConnInfo info);
  ~H1Conn() override;

  // Serves the connection in a new coroutine on its loop.
  static void Start(std::shared_ptr<H1Conn> c);

  void StartShutdown() override;
  void ForceClose() override;
  void CheckDeadlines(async::Clock::time_point now) override;
  async::Ctx MakeRequestCtx() override;

 private:
  friend class H1Body;
  friend class H1Writer;
  using TimePoint = async::Clock::time_point;
  static constexpr TimePoint kNever = TimePoint::max();

  // Where the connection is in its life; one at a time. (What the server
  // reports, ConnState, is coarser and kept in state_.)
  enum class Phase : uint8_t {
    kUnstarted,  // not served yet
    kWaiting,    // the serving coroutine waits in a read for the next request
    kWaitCut,    // ... and that read is being cut, to park or to look again
    kParked,     // no coroutine: waits for readiness with the buffers given up
    kWoken,      // restarting after parking; reads before it may park again
    kActive,     // reads a head, or completes a response
    kInHandler,  // the handler runs; the body's reads are its own
    kDraining,   // drops the unread rest of the body for the next request
    kFinished,   // ended for good
  };
  bool waitingForRequest() const { return phase_ == Phase::kWaiting || phase_ == Phase::kWaitCut; }
  // Whether the request body may be read now: by the handler, or by the
  // server dropping what the handler left.
  bool bodyReadable() const { return phase_ == Phase::kInHandler || phase_ == Phase::kDraining; }

  async::Task<void> Serve();
  // Gives up the buffers and the coroutine until the peer sends more.
  void park();
  // Cuts the serving coroutine's idle read so that it looks again: to park,
  // or, under a graceful shutdown, to end unless a request is arriving.
  void cutIdleRead();
  // Under a graceful shutdown: ends a waiting connection unless its next
  // request is arriving (or, in its read, already here).
  void endIfIdle();
  // Whether what is left of the request body rules out another request on
  // the connection; decided before the head goes out, so that it says so.
  bool bodyEndsConnection(bool handler_done);
  // Ends the connection for good.
  void finish();

  // Reads into buf with the connection's deadlines; ErrIOTimeout() when one
  // passed. into_in: buf is in_'s free space, which the bytes then join.
  async::Task<Result<std::size_t>> readConn(std::span<char> buf, TimePoint fatal, bool into_in = false);
  // readConn's bytes when the socket has them now; 0 when readConn must
  // wait (or decide a deadline).
  Result<std::size_t> readConnNow(std::span<char> buf, TimePoint fatal);
  // readConn and readConnNow for bytes that go into a pipe (splice) instead
  // of memory: only where the socket is read unchanged (canSplice).
  bool canSplice() const { return waiter_ != nullptr && conn_ && !timed_out_ && conn_->CanSplice(); }
  async::Task<Result<std::size_t>> spliceConn(int pipe_wr, std::size_t max, TimePoint fatal);
  Result<std::size_t> spliceConnNow(int pipe_wr, std::size_t max, TimePoint fatal);
  // Reads more into in_ (for heads and chunked bodies). Not a coroutine:
  // the read's own is enough.
  async::Task<Result<std::size_t>> fill(TimePoint fatal, std::size_t max_capacity);
  // readConn in three steps, for a coroutine that awaits the read itself:
  // the checks before it (an error: no read starts), the read, and what
  // follows it (always, once the read started).
  Error beginRead(TimePoint fatal);
  async::Task<Result<std::size_t>> startedRead(std::span<char> buf);
  // The connection's own reads, for a read that startedRead would make a
  // plain one (no soft deadline); awaited directly, they need no frame.
  net::DirectReader* directRead() const {
    return conn_ && (!x_ || x_->soft_read_ == kNever) ? direct_ : nullptr;
  }
  Result<std::size_t> endRead(Result<std::size_t> n, bool into_in);
  // fill's first step: in_'s free space, then beginRead.
  Error fillSpace(TimePoint fatal, std::size_t max_capacity, std::span<char>& space);
  async::Task<Error> writeConn(std::span<const std::span<const char>> data, bool more_follows = false);
  // The start of writeConn, up to where it would wait: false when the write
  // is over (err says how), true when data (then in rest, or as it was)
  // still waits for writeRest.
  bool startWrite(std::span<const std::span<const char>>& data, std::span<const char>* rest, bool more_follows,
                  Error& err);
  async::Task<Error> writeRest(std::span<const std::span<const char>> data);
  // Sends what the connection takes at once; leaves the unsent rest of data
  // in rest and returns its count of pieces.
  static constexpr std::size_t kDirectPieces = 8;
  Result<std::size_t> writeDirect(std::span<const std::span<const char>> data, std::span<const char>* rest,
                                  bool more_follows);
  // A coroutine itself, so that the one-element list outlives the write.
  async::Task<Error> writeConn(std::span<const char> data) {
    const std::span<const char> one[] = {data};
    co_return co_await writeConn(std::span<const std::span<const char>>(one));
  }
  async::Task<Result<std::size_t>> cancellableRead(std::span<char> buf);
  async::Task<Error> cancellableWrite(std::span<const std::span<const char>> data);
  void armSoftTimer(TimePoint t);

  // Answers a refused request head and ends the connection.
  async::Task<void> refuse(int status, std::string_view message);
  // Ends the connection: sends what can be sent, lingers briefly for the
  // peer's remaining bytes so that it sees the response, then closes.
  async::Task<void> closeGracefully();
  async::Task<bool> handOffH2(std::string_view head);
  void startBackgroundRead();
  async::Task<void> backgroundRead(std::shared_ptr<H1Conn> self);
  // Waits until a background read has ended; with cancel (or while a
  // handler runs, or without a connection) ends it first.
  async::Task<void> waitBackgroundRead(bool cancel = false);
  // Once the handler has returned: cuts its body off, and waits for a body
  // read it left in flight (it uses the read buffer and the socket).
  async::Task<void> endHandlerBody();
  void setState(ConnState s);

  std::shared_ptr<Server> server_;
  const ServerOptions& opts_;
  net::ConnPtr conn_;
  net::Conn* raw_conn_;  // stays valid for state hooks after a hijack
  net::ReadinessWaiter* waiter_ = nullptr;
  net::DirectReader* direct_ = nullptr;  // conn_, when it reads its socket itself
  std::shared_ptr<const tls::ConnectionState> tls_;
  std::string local_;
  Duration idle_timeout_{};
  H1Limits limits_;
  async::Ctx conn_ctx_;
  // The last request's scope, when nothing saw it: the next request's.
  async::CancelFunc spare_req_scope_;

  // What an active connection needs; a parked one gives it up.
  struct Exchange {
    explicit Exchange(H1Conn& c) : body(std::make_shared<H1Body>(c)), writer(c) {}
    // For reuse by another connection of the loop.
    void Recycle();
    // A body still held by a task of an earlier request stays with that
    // task, cut off; the exchange takes a fresh one.
    void OwnBody();
    std::string out;
    Request req;
    // Shared so that a task the handler left holding it never reads freed
    // memory; only such a leftover costs a new one.
    std::shared_ptr<H1Body> body;
    H1Writer writer;
    bool expect_continue_ = false;
    // Deadlines of the current request: the server's (fatal to the
    // connection) and the handler's own (failing single operations).
    TimePoint req_read_deadline_ = kNever, req_write_deadline_ = kNever;
    TimePoint soft_read_ = kNever, soft_write_ = kNever;
    bool soft_read_fired_ = false, soft_write_fired_ = false;
    bool soft_reading_ = false, soft_writing_ = false;
    asio::cancellation_signal soft_read_sig_, soft_write_sig_;
    // The request context and the read that notices a vanished client.
    async::CancelFunc req_cancel_;
    bool req_ctx_made_ = false;
    // kCancelled: cut by the server, so its error says nothing of the client.
    enum class BackgroundRead : uint8_t { kNone, kRunning, kCancelled };
    BackgroundRead bg_ = BackgroundRead::kNone;
    bool bg_waiting_ = false;  // for readiness, before its read
    Error bg_error_;
    std::unique_ptr<asio::steady_timer> bg_wait_;
    std::unique_ptr<asio::steady_timer> body_wait_;
    asio::cancellation_signal bg_sig_;
  };
  std::unique_ptr<Exchange> x_;
  // The read buffer and the soft deadlines' timer stay with the connection
  // while it is active (a read waits with the buffer; the timer's wait
  // outlives requests); a parked one gives them up.
  InBuffer in_;
  std::unique_ptr<asio::steady_timer> soft_timer_;
  bool soft_timer_armed_ = false;  // a wait is pending on it
  uint64_t soft_timer_waits_ = 0;  // waits started on it
  // Exchanges are kept per loop for reuse: cold connections take and give
  // one back on every request, and pooling keeps that from fragmenting the
  // heap. A busy connection lends its exchange back while it waits for the
  // next request, so that with many connections the one a request takes is
  // the one the loop used last, still in the cache.
  void acquireExchange();
  void lendExchange();
  void releaseExchange();
  std::vector<std::unique_ptr<Exchange>>* exchange_pool_ = nullptr;  // this loop's
  InBuffer& in() { return in_; }
  std::string& out() { return x_->out; }
  Request& req() { return x_->req; }
  H1Body& body() { return *x_->body; }
  H1Writer& writer() { return x_->writer; }

  // Deadlines: fatal ones close the connection (watched by the server's
  // sweep); soft ones, set by handlers, fail single operations.
  bool reading_ = false, writing_ = false, timed_out_ = false;
  TimePoint read_fatal_ = kNever, write_fatal_ = kNever;

  Phase phase_ = Phase::kUnstarted;
  // A shutdown began: the connection ends once it is idle (or at once, forced).
  bool shutdown_ = false;
  int requests_ = 0;
  std::shared_ptr<H1Conn> self_;  // while parked
  TimePoint idle_since_{};
  TimePoint started_at_{};
  // Still new (no request yet) and young enough to be waited for when a
  // graceful shutdown begins.
  // During a shutdown: whether the connection still gets time for a request
  // that may be on its way.
  bool inShutdownGrace(TimePoint now) const;
  bool inNewGrace(TimePoint now) const;
  TimePoint idle_deadline_ = kNever;
  // Cancels the serving coroutine's idle read to park it. Each start gets
  // its own: a restart out of the parked state can come before the previous
  // coroutine's completion has run, and that one still uses its signal.
  std::shared_ptr<asio::cancellation_signal> park_sig_;
  ConnState state_ = ConnState::kNew;
};

}  // namespace ferni::lib::http::detail
