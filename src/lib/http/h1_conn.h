// One HTTP/1.x connection of the server (internal): the request loop, the
// streaming request body and the buffered response writer.
#pragma once

#include <memory>
#include <string>

#include "lib/async/asio.h"
#include "lib/http/buffers.h"
#include "lib/http/h1_parser.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/http/server.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::http::detail {

namespace asio = boost::asio;

class H1Conn;

class H1Body final : public Body {
 public:
  explicit H1Body(H1Conn& c) : c_(&c) {}
  void Rebind(H1Conn& c) { c_ = &c; }
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override;
  Error Close() override;

  void Reset(const H1Framing& framing);
  bool Done() const { return done_; }
  bool Failed() const { return static_cast<bool>(err_); }
  // Reads and drops what is left, up to limit bytes; false when the body
  // could not be finished (too long, or broken).
  async::Task<bool> Drain(std::size_t limit);
  // Whether what is left can be dropped after the response (at most limit
  // bytes), so that the connection carries another request. A chunked
  // body's length is unknown: it counts only once the handler is done and
  // its rest is here already (which is then dropped).
  bool CanDropRest(bool handler_done, std::size_t limit);

 private:
  enum class Mode { kNone, kLength, kChunked };
  async::Task<Result<std::size_t>> readChunked(std::span<char> buf);
  // Drops the rest of a chunked body from the read buffer, reading nothing
  // more; false when the buffer does not hold it all.
  bool dropBufferedChunks();
  void markDone();

  H1Conn* c_;
  Mode mode_ = Mode::kNone;
  uint64_t remaining_ = 0;
  std::unique_ptr<ChunkedDecoder> chunked_;
  bool done_ = true;
  bool closed_ = false;
  Error err_;
};

class H1Writer final : public ResponseWriter,
                       public Unwrapper,
                       public Flusher,
                       public ReaderFrom,
                       public Hijacker,
                       public ReadDeadlineSetter,
                       public WriteDeadlineSetter,
                       public FullDuplexEnabler,
                       public Aborter {
 public:
  explicit H1Writer(H1Conn& c) : c_(&c) {}
  void Rebind(H1Conn& c) { c_ = &c; }

  lib::http::Header& Header() override { return header_; }
  async::Task<Error> WriteHeader(int status_code) override;
  async::Task<Error> Write(std::span<const char> data) override;

  ResponseWriter* Unwrap() override { return nullptr; }
  async::Task<Error> Flush() override;
  async::Task<Result<int64_t>> ReadFrom(Reader& src) override;
  async::Task<Result<lib::http::Hijacked>> Hijack() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Error EnableFullDuplex() override {
    full_duplex_ = true;
    return {};
  }
  void Abort() override;

  void Reset(bool head_request);
  // Completes the response after the handler returned.
  async::Task<Error> Finish();

  bool IsHijacked() const { return hijacked_; }
  bool Aborted() const { return aborted_; }
  bool Committed() const { return committed_; }
  bool CloseAfter() const { return close_after_; }
  bool ContinueSent() const { return continue_sent_; }
  // The handler reads the request body while it writes the response.
  bool FullDuplex() const { return full_duplex_; }
  async::Task<Error> SendContinue();

 private:
  bool bodyAllowed() const;
  void learnDeclaredLength();
  // Fixes the framing and serializes the head into head_.
  void commit(bool final, std::string_view more);
  void appendFields(std::string& out, bool final_status);
  // Sends the unsent head, the pending body bytes and `more`.
  // more_follows: the caller sends file bytes right after (the socket may
  // hold a small head back to share a packet with them).
  async::Task<Error> send(std::span<const char> more, bool more_follows = false);
  async::Task<Error> sendFile(FileSection& file, int64_t& copied);

  H1Conn* c_;
  lib::http::Header header_;
  std::string head_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool head_request_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool continue_sent_ = false;
  bool announced_trailers_ = false;
  bool full_duplex_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
  Error failed_;
};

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
  // passed.
  async::Task<Result<std::size_t>> readConn(std::span<char> buf, TimePoint fatal);
  // Reads more into in_ (for heads and chunked bodies).
  async::Task<Error> fill(TimePoint fatal, std::size_t max_capacity);
  async::Task<Error> writeConn(std::span<const std::span<const char>> data, bool more_follows = false);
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
  async::Task<void> waitBackgroundRead();
  void setState(ConnState s);

  std::shared_ptr<Server> server_;
  const ServerOptions& opts_;
  net::ConnPtr conn_;
  net::Conn* raw_conn_;  // stays valid for state hooks after a hijack
  net::ReadinessWaiter* waiter_ = nullptr;
  std::shared_ptr<const tls::ConnectionState> tls_;
  std::string local_;
  Duration idle_timeout_{};
  H1Limits limits_;
  async::Ctx conn_ctx_;

  // What an active connection needs; a parked one gives it up.
  struct Exchange {
    explicit Exchange(H1Conn& c) : body(c), writer(c) {}
    // For reuse by another connection of the loop.
    void Recycle();
    InBuffer in;
    std::string out;
    Request req;
    H1Body body;
    H1Writer writer;
    bool expect_continue_ = false;
    // Deadlines of the current request: the server's (fatal to the
    // connection) and the handler's own (failing single operations).
    TimePoint req_read_deadline_ = kNever, req_write_deadline_ = kNever;
    TimePoint soft_read_ = kNever, soft_write_ = kNever;
    bool soft_read_fired_ = false, soft_write_fired_ = false;
    bool soft_reading_ = false, soft_writing_ = false;
    std::unique_ptr<asio::steady_timer> soft_timer_;
    asio::cancellation_signal soft_read_sig_, soft_write_sig_;
    // The request context and the read that notices a vanished client.
    async::CancelFunc req_cancel_;
    bool req_ctx_made_ = false;
    bool bg_active_ = false;
    bool bg_cancelled_ = false;
    Error bg_error_;
    std::unique_ptr<asio::steady_timer> bg_wait_;
    asio::cancellation_signal bg_sig_;
  };
  std::unique_ptr<Exchange> x_;
  // Exchanges are kept per loop for reuse: cold connections take and give
  // one back on every request, and pooling keeps that from fragmenting the
  // heap.
  void acquireExchange();
  void releaseExchange();
  std::vector<std::unique_ptr<Exchange>>* exchange_pool_ = nullptr;  // this loop's
  InBuffer& in() { return x_->in; }
  std::string& out() { return x_->out; }
  Request& req() { return x_->req; }
  H1Body& body() { return x_->body; }
  H1Writer& writer() { return x_->writer; }

  // Deadlines: fatal ones close the connection (watched by the server's
  // sweep); soft ones, set by handlers, fail single operations.
  bool reading_ = false, writing_ = false, timed_out_ = false;
  TimePoint read_fatal_ = kNever, write_fatal_ = kNever;

  bool shutdown_ = false;
  bool idle_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool parked_ = false;
  bool idle_read_cut_ = false;
  int requests_ = 0;
  bool woke_ = false;
  std::shared_ptr<H1Conn> self_;  // while parked  // readable after parking: read before parking again
  TimePoint idle_since_{};
  TimePoint started_at_{};
  // Still new (no request yet) and young enough to be waited for when a
  // graceful shutdown begins.
  bool inNewGrace(TimePoint now) const;
  TimePoint idle_deadline_ = kNever;
  // Cancels the serving coroutine's idle read to park it. Each start gets
  // its own: a restart out of the parked state can come before the previous
  // coroutine's completion has run, and that one still uses its signal.
  std::shared_ptr<asio::cancellation_signal> park_sig_;
  bool in_handler_ = false;
  ConnState state_ = ConnState::kNew;

};

}  // namespace ferni::lib::http::detail
