#include "lib/http/h2/h2_conn.h"

#include <algorithm>
#include <cstring>

#include "lib/async/start_inline.h"
#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/http/server_internal.h"

namespace ferni::lib::http::detail {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// An output batch stops growing here (one frame may go past it).
constexpr std::size_t kOutHigh = 128 * 1024;
// The batch buffer starts at kOutFirst and doubles up to room for a full
// batch and the frame that goes past it.
constexpr std::size_t kOutFirst = 16 * 1024;
constexpr std::size_t kOutRoom = kOutHigh + 32 * 1024;
// A connection without streams for this long gives its batch buffer back; a
// client between two requests keeps it.
constexpr auto kOutRelease = std::chrono::milliseconds(100);
// How long a client may take to open with its preface and SETTINGS when the
// server sets no header timeout.
constexpr auto kPrefaceTimeout = std::chrono::seconds(10);
constexpr async::Clock::duration kNoSpan{};
// Between the shutdown notice and the final GOAWAY: time for requests that
// crossed the notice on the wire.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
// How long a finished connection reads (and drops) what the peer still sends,
// so that closing does not reset what it has not read yet.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Acknowledgements (PING, SETTINGS) and resets waiting to go out: a client
// that makes more while it does not read is flooding.
constexpr std::size_t kMaxPendingAcks = 1000;
// Frames queued between batches start in this much room.
constexpr std::size_t kPendingFirst = 1024;

}  // namespace

bool H2Budget::Take(TimePoint now) {
  if (last_ != TimePoint{}) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void H2ClosedStreams::Closed(int32_t id, bool by_us) {
  const uint32_t entry = (static_cast<uint32_t>(id) << 1) | (by_us ? 1 : 0);
  // A stream closes right after our RST_STREAM for it is queued.
  const uint32_t last = ring_[(next_ + kSize - 1) % kSize];
  if (!by_us && last == (entry | 1)) return;
  const uint32_t old = ring_[next_];
  if (old & 1) max_forgotten_reset_ = std::max(max_forgotten_reset_, static_cast<int32_t>(old >> 1));
  ring_[next_] = entry;
  next_ = (next_ + 1) % kSize;
}

// Frames may follow our RST_STREAM (the client sent them before it saw
// it): those are dropped. Any other DATA or HEADERS on a stream below the
// highest opened is on a closed stream (a skipped ID is implicitly closed)
// and ends the connection. A stream the ring has forgotten may be one we
// reset only if it is at most the highest reset the ring let go; beyond
// that it was closed otherwise or never opened, and HEADERS there would open
// a stream below one already opened.
H2ClosedStreams::Verdict H2ClosedStreams::Judge(int32_t id, bool headers) const {
  if (id > max_opened_) return Verdict::kPass;
  bool seen = false;
  for (const uint32_t e : ring_) {
    if (static_cast<int32_t>(e >> 1) != id) continue;
    if (e & 1) return Verdict::kIgnore;
    seen = true;
  }
  if (seen) return Verdict::kStreamClosed;
  if (id <= max_forgotten_reset_) return Verdict::kIgnore;
  return headers ? Verdict::kProtocolError : Verdict::kStreamClosed;
}

// ---------------------------------------------------------------------------

H2Conn::H2Conn(std::shared_ptr<Server> server, net::ConnPtr conn, ConnInfo info, const H2Options& options)
    : server_(std::move(server)),
      opts_(server_->Options()),
      h2_(options),
      conn_(std::move(conn)),
      ex_(conn_->Executor()),
      info_(std::move(info)),
      out_(kOutFirst, kOutRoom),
      pending_(kPendingFirst, kOutRoom),
      resets_(options.reset_burst, options.reset_rate),
      control_(options.control_burst, options.control_rate) {
  local_ = conn_->LocalAddr();
  remote_ = conn_->RemoteAddr();
  idle_timeout_ = (opts_.idle_timeout > Duration() ? opts_.idle_timeout : opts_.read_timeout).ToChrono();
  stall_ = (opts_.write_timeout > Duration() ? opts_.write_timeout : h2_.stall_timeout).ToChrono();
  // A socket that takes nothing is given the idle timeout when no write
  // timeout is set, as it always was, and the stall limit when neither is.
  socket_write_limit_ = opts_.write_timeout <= Duration() && idle_timeout_ > kNoSpan ? idle_timeout_ : stall_;
  const std::size_t max_header = opts_.max_header_bytes > 0 ? opts_.max_header_bytes : (1 << 20);
  header_limit_ = max_header + 10 * kH2FieldOverhead;
  header_count_limit_ = opts_.max_header_count > 0 ? opts_.max_header_count : 100;
}

H2Conn::~H2Conn() = default;

async::Task<void> H2Conn::Serve(std::string preread) {
  auto self = shared_from_this();
  server_->TrackConn(this, ex_);
  // A connection handed over by the HTTP/1 layer was reported new (and
  // active) there.
  if (preread.empty()) {
    setState(ConnState::kNew);
  } else {
    state_ = ConnState::kActive;
  }
  conn_ctx_ = server_->NewConnContext(*conn_);
  const auto now = async::Clock::now();
  const Duration head_timeout = opts_.read_header_timeout > Duration() ? opts_.read_header_timeout : opts_.read_timeout;
  preface_deadline_ =
      now + (head_timeout > Duration() ? head_timeout.ToChrono() : async::Clock::duration(kPrefaceTimeout));
  idle_since_ = now;

  // Our settings open the connection; the connection's window grows to its
  // size at once (streams get theirs from the settings).
  uint8_t settings[5 * 6];
  std::size_t at = 0;
  auto setting = [&](uint16_t id, uint32_t v) {
    settings[at] = static_cast<uint8_t>(id >> 8);
    settings[at + 1] = static_cast<uint8_t>(id);
    h2::PutU32(settings + at + 2, v);
    at += 6;
  };
  setting(h2::kSettingsMaxConcurrentStreams, h2_.max_concurrent_streams);
  setting(h2::kSettingsInitialWindowSize, static_cast<uint32_t>(h2_.stream_window));
  setting(h2::kSettingsMaxHeaderListSize, static_cast<uint32_t>(std::min<std::size_t>(header_limit_, UINT32_MAX)));
  setting(h2::kSettingsEnableConnectProtocol, 1);
  setting(h2::kSettingsNoRfc7540Priorities, 1);
  queueFrame(h2::kSettings, 0, 0, settings, at);
  if (h2_.conn_window > h2::kInitialWindow) {
    queueWindowUpdate(0, static_cast<uint32_t>(h2_.conn_window - h2::kInitialWindow));
    recv_window_ = h2_.conn_window;
  }

  writer_running_ = true;
  asio::co_spawn(ex_, writeLoop(self), [self](std::exception_ptr e) {
    if (!e) return;
    self->opts_.logger.Error("http2: write loop ended by exception");
    self->writer_running_ = false;
    self->ForceClose();
    self->done_wait_.Wake();
  });
  if (!preread.empty()) receive(preread.data(), preread.size());
  std::string().swap(preread);

  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (!closed_) {
    Result<std::size_t> n = co_await conn_->ReadSome(std::span<char>(buf.get(), kReadChunk));
    if (!n.ok()) break;
    if (!failed_) receive(buf.get(), *n);
  }
  buf.reset();
  reading_done_ = true;
  closed_ = true;
  conn_->Close();
  if (goaway_timer_) goaway_timer_->cancel();
  closeStreams();
  write_wake_.Wake();
  while (writer_running_ || handlers_ > 0) co_await done_wait_.Until(ex_, kNoDeadline);
  closing_.clear();
  server_->UntrackConn(this);
  setState(ConnState::kClosed);
}

// ---------------------------------------------------------------------------
// Output

void H2Conn::queueFrame(uint8_t type, uint8_t flags, int32_t stream, const void* payload, std::size_t n) {
  char* p = sink().Extend(h2::kFrameHeaderSize + n);
  h2::PutFrameHeader(reinterpret_cast<uint8_t*>(p), n, type, flags, stream);
  if (n > 0) std::memcpy(p + h2::kFrameHeaderSize, payload, n);
}

void H2Conn::queueRst(int32_t id, uint32_t code) {
  uint8_t p[4];
  h2::PutU32(p, code);
  queueFrame(h2::kRstStream, 0, id, p, 4);
  if (id & 1) closed_streams_.Closed(id, true);
  ackQueued();
}

void H2Conn::queueWindowUpdate(int32_t id, uint32_t n) {
  uint8_t p[4];
  h2::PutU32(p, n);
  queueFrame(h2::kWindowUpdate, 0, id, p, 4);
}

void H2Conn::queueGoaway(int32_t last, uint32_t code) {
  uint8_t p[8];
  h2::PutU32(p, static_cast<uint32_t>(last));
  h2::PutU32(p + 4, code);
  queueFrame(h2::kGoaway, 0, 0, p, 8);
}

void H2Conn::ackQueued() {
  if (!filling_ && ++pending_acks_ > kMaxPendingAcks) calm("flood of frames to answer");
}

void H2Conn::framed(H2Stream& s) {
  s.last_batch = fill_batch_;
  ++s.frames_sent;
}

void H2Conn::enqueue(H2Stream& s) {
  if (!s.data_open || s.sending || s.closed || s.reset_sent) return;
  s.sending = true;
  sending_.push_back(&s);
}

void H2Conn::SubmitInterim(H2Stream& s, const std::vector<H2Field>& fields) {
  if (s.closed || s.reset_sent || failed_) return;
  queueHead(s.id, fields, false);
  framed(s);
  WakeWriter();
}

uint64_t H2Conn::SubmitResponse(H2Stream& s, const std::vector<H2Field>& fields, bool end_stream) {
  if (s.closed || s.reset_sent || failed_) return 0;
  queueHead(s.id, fields, end_stream);
  // (Read before the stream moves on: that may run another handler.)
  const uint64_t kept = last_head_.valid ? last_head_.id : 0;
  headQueued(s, end_stream);
  return kept;
}

void H2Conn::headQueued(H2Stream& s, bool end_stream) {
  framed(s);
  if (end_stream) {
    localEnded(s);
  } else {
    s.data_open = true;
    enqueue(s);
  }
  WakeWriter();
}

void H2Conn::localEnded(H2Stream& s) {
  s.response_done = true;
  s.data_open = false;
  if (s.in_done) return closeStream(s, h2::kNoError);
  // The answer is complete and nobody reads the rest of the request: ask
  // the client to stop sending it.
  if (s.handler_done) {
    queueRst(s.id, h2::kNoError);
    closeStream(s, h2::kNoError);
  }
}

bool H2Conn::sendData(H2Stream& s) {
  if (s.closed || s.reset_sent || !s.data_open) return false;
  const std::size_t avail = s.OutAvailable();
  const bool complete = s.OutComplete();
  if (avail == 0 && !complete) {
    s.data_deferred = true;
    return false;
  }
  std::size_t n = std::min(avail, h2::kMaxFrameSize);
  if (n > 0) {
    const int64_t window = std::min(s.send_window, send_window_);
    if (window <= 0) return false;  // back in turn once a window opens
    n = std::min<std::size_t>(n, static_cast<std::size_t>(window));
  }
  const bool eof = n == avail && complete;
  trailer_fields_.clear();
  if (eof) s.writer.CollectTrailers(trailer_fields_, trailer_store_);
  const uint8_t flags = eof && trailer_fields_.empty() ? h2::kFlagEndStream : 0;
  const std::size_t start = out_.Size();
  char* p = out_.Extend(h2::kFrameHeaderSize + n);
  h2::PutFrameHeader(reinterpret_cast<uint8_t*>(p), n, h2::kData, flags, s.id);
  if (n > 0 && !s.TakeOut(p + h2::kFrameHeaderSize, n)) {
    // The file could not be read: the response cannot be completed.
    out_.Truncate(start);
    queueRst(s.id, h2::kInternalError);
    closeStream(s, h2::kInternalError);
    return false;
  }
  s.send_window -= static_cast<int64_t>(n);
  send_window_ -= static_cast<int64_t>(n);
  ++data_frames_;
  framed(s);
  if (!eof) return true;
  if (!trailer_fields_.empty()) queueHead(s.id, trailer_fields_, true);
  localEnded(s);
  return false;
}

void H2Conn::fill() {
  filling_ = true;
  if (!pending_.Empty()) {
    out_.Append(pending_.Data(), pending_.Size());
    pending_.Clear();
    pending_acks_ = 0;
  }
  while (!failed_ && !sending_.empty() && out_.Size() < kOutHigh) {
    H2Stream* s = sending_.front();
    sending_.pop_front();
    s->sending = false;
    if (sendData(*s) && !s->sending) {
      s->sending = true;
      sending_.push_back(s);
    }
  }
  filling_ = false;
}

void H2Conn::startPromised() {
  if (promised_.empty()) return;
  std::vector<std::shared_ptr<H2Stream>> start;
  start.swap(promised_);
  for (auto& s : start)
    if (!s->closed && !s->reset_sent) startHandler(std::move(s));
}

bool H2Conn::finished() const {
  if (!pending_.Empty() || !out_.Empty()) return false;
  if (failed_) return true;
  return (final_goaway_ || peer_goaway_) && streams_.empty() && handlers_ == 0;
}

async::Task<void> H2Conn::writeLoop(std::shared_ptr<H2Conn> keep_alive) {
  (void)keep_alive;
  while (!closed_) {
    closing_.clear();
    fill();
    startPromised();
    if (!out_.Empty()) {
      const uint64_t batch = fill_batch_++;
      write_fatal_ = socket_write_limit_ > kNoSpan ? async::Clock::now() + socket_write_limit_ : kNoDeadline;
      writing_ = true;
      Error err = co_await conn_->Write(std::span<const char>(out_.Data(), out_.Size()));
      writing_ = false;
      write_fatal_ = kNoDeadline;
      if (err) {
        closed_ = true;
        conn_->Close();
        break;
      }
      out_.Clear();
      written_batch_ = batch;
      wakeWriteWaiters();
      continue;
    }
    if (!pending_.Empty()) continue;
    if (finished()) {
      // Nothing more to say: end our side, and give the peer a moment to
      // read it before the socket goes.
      (void)co_await conn_->CloseWrite();
      const TimePoint until = async::Clock::now() + kLinger;
      while (!reading_done_ && async::Clock::now() < until) co_await write_wake_.Until(ex_, until);
      closed_ = true;
      conn_->Close();
      break;
    }
    co_await write_wake_.Until(ex_, kNoDeadline);
  }
  out_.Release();
  pending_.Release();
  writer_running_ = false;
  wakeWriteWaiters();
  done_wait_.Wake();
}

// ---------------------------------------------------------------------------
// Stream ends

void H2Conn::resetId(int32_t id, uint32_t code) {
  if (H2Stream* s = find(id)) return Reset(*s, code);
  queueRst(id, code);
}

void H2Conn::closeStream(H2Stream& s, uint32_t code) {
  if (s.closed) return;
  // A stream that ends before its response did, unless we reset it
  // ourselves: the client cancelled it, or provoked a reset.
  const bool early = !s.response_done && !s.reset_sent;
  if (s.id & 1) closed_streams_.Closed(s.id, false);
  s.OnClose(code);
  s.data_open = false;
  // The rest of a DATA frame being read goes nowhere now: the stream may be
  // gone before it arrives.
  if (data_stream_ == &s) data_stream_ = nullptr;
  if (s.sending) {
    sending_.erase(std::find(sending_.begin(), sending_.end(), &s));
    s.sending = false;
  }
  std::shared_ptr<H2Stream> keep = streams_.Take(s);
  if (s.pushed && keep) --pushes_;
  if (s.gated) ungate(s);
  if (early && !failed_ && !closed_ && !resets_.Take(async::Clock::now())) calm("stream reset flood");
  // A windowless handler's stream may have been the one that closed.
  if (!gated_.empty()) admitGated();
  // A connection shutting down says its last word once it is drained.
  if (goaway_ && streams_.empty() && handlers_ == 0) finalGoaway();
  if (keep) closing_.push_back(std::move(keep));
  WakeWriter();
}

void H2Conn::terminate(uint32_t code, std::string_view why) {
  if (failed_) return;
  failed_ = true;
  opts_.logger.Debug(Sprintf("http2: closing connection from %s: %s", remote_, why));
  queueGoaway(closed_streams_.MaxOpened(), code);
  WakeWriter();
}

void H2Conn::startHandler(std::shared_ptr<H2Stream> s) {
  // Handlers that wait on a shut window hold what they opened (a file, most
  // often) for as long as the client likes: only a few run at once.
  if (windowShut(*s) && (!gated_.empty() || windowlessHandlers() >= h2_.max_windowless_handlers)) {
    s->gated = true;
    s->gated_at = async::Clock::now();
    gated_.push_back(std::move(s));
    return;
  }
  launchHandler(std::move(s));
}

void H2Conn::launchHandler(std::shared_ptr<H2Stream> s) {
  if (opts_.read_timeout > Duration() || opts_.write_timeout > Duration()) {
    const auto now = async::Clock::now();
    if (opts_.read_timeout > Duration()) s->read_fatal = now + opts_.read_timeout.ToChrono();
    if (opts_.write_timeout > Duration()) s->write_fatal = now + opts_.write_timeout.ToChrono();
  }
  s->handler_running = true;
  if (handlers_++ == 0 && state_ != ConnState::kActive) setState(ConnState::kActive);
  // The handler runs at once, within the session's callback: a small
  // response is ready before the write loop next asks for frames. The
  // completion keeps the connection and the stream alive until it ends.
  auto handler = runHandler(*s);
  auto self = shared_from_this();
  async::StartInline(ex_, std::move(handler), [self = std::move(self), s = std::move(s)](std::exception_ptr e) {
    if (!e) return;
    self->opts_.logger.Error("http2: stream ended by exception");
    self->Reset(*s, h2::kInternalError);
    s->handler_running = false;
    self->handlerEnded();
  });
}

async::Task<void> H2Conn::runHandler(H2Stream& s) {
  s.req.SetCtxSource(&s);
  // Awaited here rather than through CallHandler: one coroutine less per
  // stream.
  Error err;
  try {
    co_await opts_.handler->ServeHTTP(s.writer, s.req);
  } catch (...) {
    err = HandlerPanicked(opts_, s.req);
  }
  s.HandlerReturned();
  if (err || s.writer.Aborted()) {
    Reset(s, h2::kInternalError);
  } else {
    s.writer.Finish();
  }
  s.handler_running = false;
  handlerEnded();
}

void H2Conn::handlerEnded() {
  --handlers_;
  if (!gated_.empty()) admitGated();
  if (handlers_ > 0) return;
  // Idle spans are counted in tenths of seconds and more: the coarse clock
  // does, for less than a precise read per stream.
  idle_since_ = async::CoarseNow();
  if (state_ == ConnState::kActive) setState(ConnState::kIdle);
  done_wait_.Wake();
  // A shutting-down connection goes once its last exchange is done.
  if (goaway_ && streams_.empty()) finalGoaway();
}

bool H2Conn::windowShut(const H2Stream& s) const { return s.send_window <= 0 || send_window_ <= 0; }

std::size_t H2Conn::windowlessHandlers() const {
  std::size_t n = 0;
  for (const auto& s : streams_)
    if (s->handler_running && windowShut(*s)) ++n;
  return n;
}

void H2Conn::admitGated() {
  if (closed_ || failed_) return;
  std::size_t windowless = windowlessHandlers();
  for (auto it = gated_.begin(); it != gated_.end();) {
    const bool shut = windowShut(**it);
    if (shut && windowless >= h2_.max_windowless_handlers) {
      ++it;
      continue;
    }
    if (shut) ++windowless;
    std::shared_ptr<H2Stream> s = std::move(*it);
    it = gated_.erase(it);
    s->gated = false;
    launchHandler(std::move(s));
  }
}

void H2Conn::ungate(H2Stream& s) {
  s.gated = false;
  auto it = std::find_if(gated_.begin(), gated_.end(), [&s](const auto& g) { return g.get() == &s; });
  if (it != gated_.end()) gated_.erase(it);
}

void H2Conn::Kick(H2Stream& s) {
  s.data_deferred = false;
  enqueue(s);
  WakeWriter();
}

void H2Conn::Reset(H2Stream& s, uint32_t code) {
  if (s.closed || s.reset_sent) return;
  s.reset_sent = true;
  s.DropHeld();
  s.borrowed = {};
  s.file = nullptr;
  queueRst(s.id, code);
  closeStream(s, code);
}

void H2Conn::AddWriteWaiter(H2Stream& s) {
  if (s.write_waiting) return;
  s.write_waiting = true;
  write_waiters_.push_back(&s);
}

void H2Conn::RemoveWriteWaiter(H2Stream& s) {
  if (!s.write_waiting) return;
  s.write_waiting = false;
  write_waiters_.erase(std::remove(write_waiters_.begin(), write_waiters_.end(), &s), write_waiters_.end());
}

void H2Conn::wakeWriteWaiters() {
  for (H2Stream* s : write_waiters_)
    if (s->last_batch <= written_batch_ || closed_) s->write_wait.Wake();
}

Error H2Conn::CanPush() const {
  if (closed_ || failed_ || goaway_ || peer_goaway_) return Error("http2: connection closing");
  if (!peer_push_) return ErrNotSupported();
  if (pushes_ >= std::min(peer_max_streams_, h2_.max_concurrent_streams))
    return Error("http2: push would exceed peer's SETTINGS_MAX_CONCURRENT_STREAMS");
  return {};
}

Error H2Conn::Promise(H2Stream& parent, std::shared_ptr<H2Stream> pushed, const std::vector<H2Field>& fields) {
  if (parent.closed || parent.reset_sent) return Error("http2: stream closed");
  if (next_push_id_ > h2::kMaxWindow - 2) return Error("http2: push: stream identifiers exhausted");
  const int32_t id = next_push_id_;
  next_push_id_ += 2;
  pushed->id = id;
  pushed->send_window = peer_initial_window_;
  queueHead(parent.id, fields, false, id);
  framed(parent);
  ++pushes_;
  promised_.push_back(pushed);
  streams_.Add(std::move(pushed));
  WakeWriter();
  return {};
}

void H2Conn::FillRequest(Request& req) const {
  req.proto = "HTTP/2.0";
  req.proto_major = 2;
  req.proto_minor = 0;
  req.remote_addr = remote_;
  req.local_addr = local_;
  req.tls = info_.tls;
}

void H2Conn::StartShutdown() {
  if (!closed_) beginGoaway();
}

void H2Conn::ForceClose() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  WakeWriter();
}

void H2Conn::beginGoaway() {
  if (goaway_ || failed_) return;
  goaway_ = true;
  if (streams_.empty() && handlers_ == 0) {
    finalGoaway();
    return;
  }
  // Tell the client to open no more streams, then, once requests already
  // on their way had time to arrive, say which ones will be answered.
  queueGoaway(h2::kMaxWindow, h2::kNoError);
  WakeWriter();
  goaway_timer_ = std::make_unique<asio::steady_timer>(ex_, kGoawayGrace);
  goaway_timer_->async_wait([self = shared_from_this()](const async::ErrorCode& ec) {
    if (!ec) self->finalGoaway();
  });
}

void H2Conn::finalGoaway() {
  if (final_goaway_ || failed_ || closed_) return;
  final_goaway_ = true;
  goaway_last_ = closed_streams_.MaxOpened();
  queueGoaway(goaway_last_, h2::kNoError);
  WakeWriter();
}

void H2Conn::calm(std::string_view why) { terminate(h2::kEnhanceYourCalm, why); }

void H2Conn::closeStreams() {
  gated_.clear();
  sending_.clear();
  promised_.clear();
  data_stream_ = nullptr;
  for (auto& s : streams_.TakeAll()) {
    s->sending = false;
    s->OnClose(h2::kCancel);
  }
}

void H2Conn::CheckDeadlines(TimePoint now) {
  if (closed_) return;
  if ((writing_ && now >= write_fatal_) || (!preface_seen_ && now >= preface_deadline_)) {
    closed_ = true;
    conn_->Close();
    return;
  }
  const bool idle = streams_.empty() && handlers_ == 0;
  if (idle && out_.Empty() && now - idle_since_ >= kOutRelease) {
    out_.Release();
    if (pending_.Empty()) pending_.Release();
    scratch_ = HeadScratch();
  }
  if (idle && idle_timeout_ > kNoSpan && now - idle_since_ >= idle_timeout_) {
    beginGoaway();
    return;
  }
  // Resetting takes a stream out of the set: the late ones are found first.
  std::vector<H2Stream*> late;
  for (const auto& s : streams_) {
    if (!s->handler_running || s->response_done || s->reset_sent || s->closed) continue;
    if (now >= s->write_fatal || now >= s->write_deadline) late.push_back(s.get());
  }
  for (H2Stream* s : late) Reset(*s, h2::kInternalError);
  checkStalls(now);
}

bool H2Conn::awaitsClient(const H2Stream& s) const {
  return s.writer.Committed() && !s.response_done && !s.reset_sent && !s.closed && !s.data_deferred;
}

void H2Conn::checkStalls(TimePoint now) {
  if (stall_ <= kNoSpan || failed_) return;
  // A stream's clock runs while its response waits and none of its frames
  // goes out; the connection's while responses wait and no DATA goes out.
  bool waiting = false;
  for (const auto& s : streams_) {
    if (!awaitsClient(*s)) {
      s->waiting_since = kNoDeadline;
      continue;
    }
    waiting = true;
    if (s->waiting_since == kNoDeadline || s->frames_sent != s->frames_seen) {
      s->waiting_since = now;
      s->frames_seen = s->frames_sent;
    }
  }
  if (!waiting) {
    waiting_since_ = kNoDeadline;
  } else if (waiting_since_ == kNoDeadline || data_frames_ != data_frames_seen_) {
    waiting_since_ = now;
  }
  data_frames_seen_ = data_frames_;
  const bool conn_stalled = waiting_since_ != kNoDeadline && now - waiting_since_ >= stall_;

  // A stream held back only by the connection (other streams' turn) is not
  // stalled while the connection moves.
  std::vector<H2Stream*> stalled;
  for (const auto& s : streams_) {
    if (s->waiting_since == kNoDeadline || now - s->waiting_since < stall_) continue;
    if (conn_stalled || s->send_window <= 0) stalled.push_back(s.get());
  }
  for (H2Stream* s : stalled) Reset(*s, h2::kCancel);
  while (!gated_.empty() && now - gated_.front()->gated_at >= stall_) {
    std::shared_ptr<H2Stream> s = std::move(gated_.front());
    gated_.pop_front();
    s->gated = false;
    Reset(*s, h2::kRefusedStream);
  }
  if (conn_stalled && !final_goaway_) {
    // The resets go out first (a terminating GOAWAY would drop them); the
    // connection ends once its streams have.
    opts_.logger.Debug(Sprintf("http2: sending away %s: responses stalled", remote_));
    goaway_ = true;
    finalGoaway();
  }
}

void H2Conn::setState(ConnState s) {
  state_ = s;
  server_->NotifyConnState(*conn_, s);
}

}  // namespace ferni::lib::http::detail
