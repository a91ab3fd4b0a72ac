// One HTTP/2 connection of the server (internal): an nghttp2 server session
// fed by a read loop and drained by a write loop, both on the connection's
// event loop, with one handler coroutine per stream. Also the limits that
// keep a hostile client from costing more than a normal one.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/async/asio.h"
#include "lib/http/h2/h2_out_buffer.h"
#include "lib/http/h2/h2_server.h"
#include "lib/http/h2/h2_stream.h"
#include "lib/http/h2/h2_stream_set.h"
#include "lib/http/server.h"

namespace ferni::lib::http::detail {

// Admits `burst` events at once and `rate` more per second.
class H2Budget {
 public:
  H2Budget(uint32_t burst, uint32_t rate) : burst_(burst), rate_(rate), tokens_(burst) {}
  // False when the event is over budget.
  bool Take(TimePoint now);

 private:
  double burst_, rate_, tokens_;
  TimePoint last_{};
};

// What the connection remembers of the client's streams to tell a frame on
// a closed stream from one on a stream it never opened (RFC 9113 5.1), in
// fixed memory however many streams come and go.
class H2ClosedStreams {
 public:
  // How a frame on a client stream that is not open is to be met.
  enum class Verdict { kPass, kIgnore, kStreamClosed, kProtocolError };

  void Opened(int32_t id) { max_opened_ = std::max(max_opened_, id); }
  // Whether id is at most the highest stream opened (else it is idle).
  bool Known(int32_t id) const { return id <= max_opened_; }
  // id closed; by our RST_STREAM or otherwise.
  void Closed(int32_t id, bool by_us);
  // A DATA or HEADERS frame on odd id, which has no open stream.
  Verdict Judge(int32_t id, bool headers) const;

 private:
  static constexpr std::size_t kSize = 64;
  // (id << 1) | by_us, the latest kSize closes.
  uint32_t ring_[kSize] = {};
  std::size_t next_ = 0;
  int32_t max_opened_ = 0;
  // The highest stream we reset that the ring no longer holds.
  int32_t max_forgotten_reset_ = 0;
};

// The frame headers of the input, followed beside the session, for frames
// the session lets pass unseen: DATA on a stream it has forgotten, and
// PRIORITY and HEADERS priorities (it skips them once RFC 7540 priorities
// are off).
class H2InputScan {
 public:
  // Calls on(start, type, stream, dependency, dependency_at) for each DATA
  // and PRIORITY frame, and HEADERS with a priority, once its header and
  // dependency (-1 if none) are in: start is where the frame begins in data
  // (0 when in an earlier piece), dependency_at where its dependency is in
  // data (null when not wholly there). Stops when on returns false.
  template <typename F>
  void Feed(char* data, std::size_t n, F&& on);

 private:
  std::size_t skip_ = 24;  // the client preface
  uint8_t head_[9 + 1 + 4];  // frame header, pad length, dependency
  std::size_t have_ = 0;
  std::size_t want_ = 9;
};

class H2Conn final : public ServedConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<Server> server, net::ConnPtr conn, ConnInfo info, const H2Options& options);
  ~H2Conn() override;
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Serves until the connection ends and every handler has returned.
  // `preread` holds bytes already read (the client preface, at least).
  async::Task<void> Serve(std::string preread);

  void StartShutdown() override;
  void ForceClose() override;
  void CheckDeadlines(TimePoint now) override;

  // ---- for streams ----
  nghttp2_session* Session() const { return session_; }
  asio::any_io_executor Executor() const { return ex_; }
  const async::Ctx& ConnCtx() const { return conn_ctx_; }
  bool Tls() const { return info_.tls != nullptr; }
  // Lets the write loop send what the session has queued.
  void WakeWriter() { write_wake_.Wake(); }
  // s has new response bytes (or finished its body): resumes its data.
  void Kick(H2Stream& s);
  // Resets s with an HTTP/2 error code.
  void Reset(H2Stream& s, uint32_t code);
  // s waits for its frames to reach the socket: woken once the batch that
  // carries its latest frame has been written.
  void AddWriteWaiter(H2Stream& s);
  void RemoveWriteWaiter(H2Stream& s);
  // The last write batch that has reached the socket.
  uint64_t WrittenBatch() const { return written_batch_; }
  // Promises `pushed` on parent's stream and runs its handler once the
  // promise is sent.
  Error Promise(H2Stream& parent, std::shared_ptr<H2Stream> pushed, const std::vector<nghttp2_nv>& nv);
  // Whether the peer takes another pushed stream.
  Error CanPush() const;
  // Limits of a request head: bytes (each field counted with
  // kH2FieldOverhead) and fields.
  std::size_t HeaderLimit() const { return header_limit_; }
  std::size_t HeaderCountLimit() const { return header_count_limit_; }
  // Fills the connection's part of a new request.
  void FillRequest(Request& req) const;
  // The data source of response bodies.
  static nghttp2_data_provider DataProvider(H2Stream& s);
  // Room to build a response head in (its fields, the Date value), reused:
  // a head is built and submitted without suspending.
  struct HeadScratch {
    std::vector<nghttp2_nv> fields;
    std::string date;
  };
  HeadScratch& Scratch() { return scratch_; }

 private:
  friend struct H2Callbacks;

  void initSession();
  async::Task<void> writeLoop(std::shared_ptr<H2Conn> self);
  // Runs s's handler; the caller keeps the connection and s alive.
  async::Task<void> runHandler(H2Stream& s);
  // Runs s's handler now, or once the client gives it a window or a
  // windowless handler ends (see max_windowless_handlers).
  void startHandler(std::shared_ptr<H2Stream> s);
  void launchHandler(std::shared_ptr<H2Stream> s);
  void handlerEnded();
  // Whether the client leaves s no room to send body bytes in.
  bool windowShut(const H2Stream& s) const;
  // Handlers running on streams whose window is shut.
  std::size_t windowlessHandlers() const;
  // Starts the waiting handlers that may run now.
  void admitGated();
  void ungate(H2Stream& s);
  // Whether s has a response queued that only the client (its windows, or
  // the socket) holds back.
  bool awaitsClient(const H2Stream& s) const;
  // Resets streams whose responses stalled, and sends the connection away
  // when none of them moves.
  void checkStalls(TimePoint now);
  // Feeds received bytes to the session (failed_ once it cannot go on).
  void receive(char* data, std::size_t n);
  // The connection error a DATA or HEADERS frame on client stream id makes,
  // if that stream is closed and we did not reset it (0: none).
  uint32_t closedStreamError(int32_t id, bool headers) const;
  // GOAWAY (after a shutdown notice while streams run).
  void beginGoaway();
  void finalGoaway();
  // Tears the session down for abuse.
  void calm(std::string_view why);
  void closeStreams();
  void wakeWriteWaiters();
  void setState(ConnState s);

  std::shared_ptr<Server> server_;
  const ServerOptions& opts_;
  H2Options h2_;
  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  ConnInfo info_;
  std::string local_, remote_;
  async::Ctx conn_ctx_;
  std::size_t header_limit_ = 0;
  std::size_t header_count_limit_ = 0;
  nghttp2_session* session_ = nullptr;

  H2StreamSet streams_;
  // The stream whose header block is being decoded (null: none to fill),
  // so that each of its fields need not look it up.
  int32_t heading_id_ = 0;
  H2Stream* heading_ = nullptr;
  std::size_t handlers_ = 0;  // handler coroutines running
  std::size_t pushes_ = 0;    // pushed streams open or promised
  std::vector<H2Stream*> write_waiters_;
  // Streams whose handlers wait to start, in arrival order.
  std::deque<std::shared_ptr<H2Stream>> gated_;

  // How long a response may wait on the client without progress (zero: no
  // limit); DATA frames sent, the count the sweep saw last, and since when
  // it has seen responses wait with none going out.
  async::Clock::duration stall_{};
  async::Clock::duration socket_write_limit_{};  // a batch that takes longer ends the connection
  uint64_t data_frames_ = 0;
  uint64_t data_frames_seen_ = 0;
  TimePoint waiting_since_ = kNoDeadline;

  // Output: the batch being filled, written in one go. It keeps its memory
  // while streams are open.
  H2OutBuffer out_;
  HeadScratch scratch_;
  uint64_t fill_batch_ = 1;
  uint64_t written_batch_ = 0;
  H2Wait write_wake_;
  bool writer_running_ = false;

  H2ClosedStreams closed_streams_;
  H2InputScan scan_;
  uint32_t conn_error_ = 0;  // a connection error our own checks found
  // Idle streams to reset (a PRIORITY frame made them depend on
  // themselves): the session sends no RST_STREAM on an idle stream.
  int32_t idle_resets_[4] = {};
  std::size_t idle_reset_count_ = 0;
  int32_t self_dependent_ = 0;  // HEADERS coming that make a stream depend on itself

  H2Budget resets_;
  H2Budget control_;

  ConnState state_ = ConnState::kNew;
  bool closed_ = false;       // the socket is closed (or closing)
  bool failed_ = false;       // the session cannot go on
  bool goaway_ = false;       // GOAWAY begun
  bool final_goaway_ = false;
  bool preface_seen_ = false;
  bool reading_done_ = false;
  TimePoint preface_deadline_ = kNoDeadline;
  TimePoint idle_since_{};
  async::Clock::duration idle_timeout_{};
  bool writing_ = false;
  TimePoint write_fatal_ = kNoDeadline;
  std::unique_ptr<asio::steady_timer> goaway_timer_;
  H2Wait done_wait_;
};

}  // namespace ferni::lib::http::detail
