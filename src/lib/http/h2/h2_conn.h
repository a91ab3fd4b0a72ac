// One HTTP/2 connection of the server (internal): the protocol's framing,
// stream states and flow control, fed by a read loop and drained by a write
// loop, both on the connection's event loop, with one handler coroutine per
// stream. Also the limits that keep a hostile client from costing more than
// a normal one.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/async/asio.h"
#include "lib/http/h2/h2_frame.h"
#include "lib/http/h2/h2_out_buffer.h"
#include "lib/http/h2/h2_request_head.h"
#include "lib/http/h2/hpack.h"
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
  int32_t MaxOpened() const { return max_opened_; }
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

// A response head or trailer field for the encoder; a name in canonical
// form (`canonical`) is lowercased as it is encoded.
struct H2Field {
  std::string_view name, value;
  bool canonical = false;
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
  asio::any_io_executor Executor() const { return ex_; }
  const async::Ctx& ConnCtx() const { return conn_ctx_; }
  bool Tls() const { return info_.tls != nullptr; }
  // Lets the write loop send what is queued.
  void WakeWriter() { write_wake_.Wake(); }
  // s has new response bytes (or finished its body): its DATA may go.
  void Kick(H2Stream& s);
  // Resets s with an HTTP/2 error code.
  void Reset(H2Stream& s, uint32_t code);
  // The handler of s has read n body bytes: the client may send them again.
  void Consume(H2Stream& s, std::size_t n);
  // Queues an interim (1xx) head for s.
  void SubmitInterim(H2Stream& s, const std::vector<H2Field>& fields);
  // Queues the response head of s; a body follows in DATA frames unless
  // end_stream.
  // Returns the number of the block kept from it for a repeat (0: none).
  uint64_t SubmitResponse(H2Stream& s, const std::vector<H2Field>& fields, bool end_stream);
  // s waits for its frames to reach the socket: woken once the batch that
  // carries its latest frame has been written.
  void AddWriteWaiter(H2Stream& s);
  void RemoveWriteWaiter(H2Stream& s);
  // The last write batch that has reached the socket.
  uint64_t WrittenBatch() const { return written_batch_; }
  // Promises `pushed` on parent's stream and runs its handler once the
  // promise is sent.
  Error Promise(H2Stream& parent, std::shared_ptr<H2Stream> pushed, const std::vector<H2Field>& fields);
  // Whether the peer takes another pushed stream.
  Error CanPush() const;
  // Limits of a request head: bytes (each field counted with
  // kH2FieldOverhead) and fields.
  std::size_t HeaderLimit() const { return header_limit_; }
  std::size_t HeaderCountLimit() const { return header_count_limit_; }
  // Fills the connection's part of a new request.
  void FillRequest(Request& req) const;
  // Room to build a response head in (its fields, the Date value), reused:
  // a head is built and submitted without suspending.
  struct HeadScratch {
    std::vector<H2Field> fields;
    std::string date;
    // What the last response head was made from. The same again makes the
    // same fields: the block kept for them (`head`, see SubmitResponse) can
    // go out again without making them anew.
    struct Source {
      std::string name, value;
      bool placeholder = false;
    };
    std::vector<Source> sources;
    std::string source_date;  // the Date line it added, if it added one
    std::string date_now;
    int status = 0;
    int64_t length = -1;
    bool has_date = false, has_content_type = false, has_trailers = false;
    uint64_t head = 0;  // 0: nothing to repeat
  };
  HeadScratch& Scratch() { return scratch_; }
  // Whether the block kept as `head` can go out again now.
  bool CanRepeatHead(uint64_t head) const;
  // Queues that block as the response head of s (CanRepeatHead said yes).
  void SubmitRepeatedResponse(H2Stream& s, bool end_stream);

 private:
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

  // ---- input ----
  // Takes received bytes (failed_ once the connection cannot go on).
  void receive(const char* data, std::size_t n);
  // One whole frame (DATA comes through onData instead).
  void onFrame(const h2::FrameHeader& h, const uint8_t* p);
  void onSettings(const h2::FrameHeader& h, const uint8_t* p);
  void onHeadersFrame(const h2::FrameHeader& h, const uint8_t* p);
  void onContinuation(const h2::FrameHeader& h, const uint8_t* p);
  void onPriority(const h2::FrameHeader& h, const uint8_t* p);
  void onRstStream(const h2::FrameHeader& h, const uint8_t* p);
  void onWindowUpdate(const h2::FrameHeader& h, const uint8_t* p);
  void onGoaway(const h2::FrameHeader& h, const uint8_t* p);
  // A DATA frame's header is in: checks it against the stream and the
  // windows. False when the frame is not to be read further.
  bool onDataBegin(const h2::FrameHeader& h);
  // Body bytes of the current DATA frame.
  void onData(const char* p, std::size_t n);
  void onDataEnd();
  // The header block of the current HEADERS frame is complete.
  void onHeaderBlock(const uint8_t* data, std::size_t n);
  // Whether a frame's cost leaves the client within its control budget.
  void countCost(const h2::FrameHeader& h);
  // The open stream with id (null: none).
  H2Stream* find(int32_t id) const;
  // Whether stream id was never opened (nor promised).
  bool idle(int32_t id) const;
  // The connection error a DATA or HEADERS frame on stream id makes when
  // that stream is not open (0: the frame is ignored).
  uint32_t notOpenError(int32_t id, bool headers) const;
  // The client's END_STREAM for s.
  void remoteEnded(H2Stream& s);

  // ---- output ----
  // Where frames go: the batch while it is filled, else the queue for it.
  H2OutBuffer& sink() { return filling_ ? out_ : pending_; }
  void queueFrame(uint8_t type, uint8_t flags, int32_t stream, const void* payload, std::size_t n);
  // Encodes fields as a header block and queues it as HEADERS (or
  // PUSH_PROMISE, with promised) and CONTINUATION frames.
  void queueHead(int32_t stream, const std::vector<H2Field>& fields, bool end_stream, int32_t promised = 0);
  void queueRst(int32_t id, uint32_t code);
  void queueWindowUpdate(int32_t id, uint32_t n);
  // An acknowledgement or reset is queued (see pending_acks_).
  void ackQueued();
  // n bytes of DATA no stream will hold any longer: the connection's
  // window takes them back.
  void connConsumed(std::size_t n);
  // Resets the stream id, open or not, with a stream error.
  void resetId(int32_t id, uint32_t code);
  // s may send DATA: it joins the send turn.
  void enqueue(H2Stream& s);
  void queueGoaway(int32_t last, uint32_t code);
  // A frame of s is queued: what the sweep and the flushes follow.
  void framed(H2Stream& s);
  // Fills the batch: queued frames, then DATA of the streams that have any,
  // in turn.
  void fill();
  // One DATA frame (and its trailers) of s; false when s has nothing to
  // send now.
  bool sendData(H2Stream& s);
  void startPromised();
  // Our END_STREAM for s is queued.
  void localEnded(H2Stream& s);
  // Whether nothing is left to say and the connection may end.
  bool finished() const;

  // ---- stream ends ----
  // s is closed (code: why); it leaves the set at once, and is destroyed
  // no sooner than the current step.
  void closeStream(H2Stream& s, uint32_t code);
  // Ends the connection with GOAWAY(code).
  void terminate(uint32_t code, std::string_view why);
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

  H2StreamSet streams_;
  // Streams closed during the current step, kept alive until it ends.
  std::vector<std::shared_ptr<H2Stream>> closing_;
  std::size_t handlers_ = 0;  // handler coroutines running
  std::size_t pushes_ = 0;    // pushed streams open or promised
  int32_t next_push_id_ = 2;
  std::vector<H2Stream*> write_waiters_;
  // Streams whose handlers wait to start, in arrival order.
  std::deque<std::shared_ptr<H2Stream>> gated_;

  // Input: the frame being read, its payload (DATA excepted), and the
  // header block being gathered.
  std::size_t preface_left_ = h2::kClientPrefaceSize;
  uint8_t head_[h2::kFrameHeaderSize];
  std::size_t head_have_ = 0;
  h2::FrameHeader frame_{};
  bool in_frame_ = false;
  std::string payload_;
  std::size_t payload_want_ = 0;
  // The DATA frame being read: its stream (null: the bytes are dropped),
  // padding still to come, and whether its pad length is read.
  H2Stream* data_stream_ = nullptr;
  std::size_t data_left_ = 0, data_pad_ = 0;
  bool data_pad_read_ = false;
  bool settings_seen_ = false;
  bool settings_acked_ = false;  // the client took our settings
  // The header block in progress: its stream id (0: none), END_STREAM of
  // its HEADERS frame, CONTINUATION frames so far, and whether its stream
  // is reset at its end (a priority on itself).
  int32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  bool block_self_dependent_ = false;
  std::size_t block_continuations_ = 0;
  std::string block_;
  HpackDecoder decoder_;
  H2RequestHead head_check_;

  // Flow control: what we may still send (the client's windows) and what
  // the client may still send us, with what its handlers read and we have
  // not given back yet.
  int64_t send_window_ = h2::kInitialWindow;
  int64_t peer_initial_window_ = h2::kInitialWindow;
  int64_t recv_window_ = h2::kInitialWindow;
  std::size_t recv_unacked_ = 0;
  // The client's settings we follow.
  bool peer_push_ = true;
  uint32_t peer_max_streams_ = UINT32_MAX;
  bool peer_goaway_ = false;
  // Streams with DATA to send, in turn, and pushed streams whose handlers
  // start once their promise is on its way.
  std::deque<H2Stream*> sending_;
  std::vector<std::shared_ptr<H2Stream>> promised_;
  std::vector<H2Field> trailer_fields_;
  std::vector<std::string> trailer_store_;
  std::string lower_;
  HpackEncoder encoder_;
  std::string block_out_;
  // The last response head whose block left the encoder's table as it was:
  // the same fields, while the table has not changed since, are the same
  // bytes (repeated heads are what a busy connection mostly sends).
  struct RepeatHead {
    struct Field {
      std::string name, value;
      bool canonical = false;
    };
    std::vector<Field> fields;
    std::string block;
    uint64_t changes = 0;
    uint64_t id = 0;  // counts the blocks kept
    bool valid = false;
  };
  RepeatHead last_head_;
  // Queues a head's encoded block in HEADERS (or PUSH_PROMISE) and
  // CONTINUATION frames.
  void queueBlock(int32_t stream, std::string_view block, bool end_stream, int32_t promised);
  // What follows a response head: the stream ends or its body is queued.
  void headQueued(H2Stream& s, bool end_stream);
  bool repeatsLastHead(const std::vector<H2Field>& fields) const;
  void rememberHead(const std::vector<H2Field>& fields, bool table_unchanged);

  // How long a response may wait on the client without progress (zero: no
  // limit); DATA frames sent, the count the sweep saw last, and since when
  // it has seen responses wait with none going out.
  async::Clock::duration stall_{};
  async::Clock::duration socket_write_limit_{};  // a batch that takes longer ends the connection
  uint64_t data_frames_ = 0;
  uint64_t data_frames_seen_ = 0;
  TimePoint waiting_since_ = kNoDeadline;

  // Output: the batch being filled, written in one go, and frames queued
  // while a batch is on its way. Both keep their memory while streams are
  // open.
  H2OutBuffer out_;
  H2OutBuffer pending_;
  bool filling_ = false;
  // Acknowledgements and resets queued and not sent yet: a client that
  // asks for them faster than it reads is flooding.
  std::size_t pending_acks_ = 0;
  HeadScratch scratch_;
  uint64_t fill_batch_ = 1;
  uint64_t written_batch_ = 0;
  H2Wait write_wake_;
  bool writer_running_ = false;

  H2ClosedStreams closed_streams_;

  H2Budget resets_;
  H2Budget control_;

  ConnState state_ = ConnState::kNew;
  bool closed_ = false;       // the socket is closed (or closing)
  bool failed_ = false;       // the connection cannot go on: its GOAWAY is queued
  bool goaway_ = false;       // GOAWAY begun
  bool final_goaway_ = false;
  int32_t goaway_last_ = INT32_MAX;  // streams above this are no longer served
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
