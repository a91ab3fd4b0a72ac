#include "lib/http/h2/h2_conn.h"

#include <algorithm>
#include <cstring>

#include "lib/async/start_inline.h"
#include "lib/base/format.h"
#include "lib/base/recycling_allocator.h"
#include "lib/http/errors.h"
#include "lib/http/h2/h2_session_memory.h"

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
// A SETTINGS frame of a client holds a handful of entries.
constexpr std::size_t kMaxSettingsEntries = 32;
// CONTINUATION frames after one HEADERS frame.
constexpr std::size_t kMaxContinuations = 8;
// Our HPACK encoder's table, whatever size the client offers.
constexpr std::size_t kDeflateTable = 4096;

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
  // The session closes a stream right after our RST_STREAM for it goes out.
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

namespace {
int32_t U31(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0] & 0x7fu} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}
}  // namespace

template <typename F>
void H2InputScan::Feed(char* data, std::size_t n, F&& on) {
  std::size_t at = 0, start = 0;
  while (at < n) {
    if (skip_ > 0) {
      const std::size_t k = std::min(skip_, n - at);
      skip_ -= k;
      at += k;
      continue;
    }
    if (have_ == 0) start = at;
    const std::size_t k = std::min(want_ - have_, n - at);
    std::memcpy(head_ + have_, data + at, k);
    have_ += k;
    at += k;
    if (have_ < want_) return;
    const std::size_t len = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
    const uint8_t type = head_[3], flags = head_[4];
    if (want_ == 9) {
      // The stream dependency, when the frame has one.
      std::size_t dep = 0;
      if (type == NGHTTP2_PRIORITY && len == 5) dep = 4;
      if (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PRIORITY)) dep = (flags & NGHTTP2_FLAG_PADDED ? 1 : 0) + 4;
      if (dep > 0 && dep <= len) {
        want_ += dep;
        continue;
      }
    }
    const int32_t dep = want_ > 9 ? U31(head_ + want_ - 4) : -1;
    char* dep_at = dep >= 0 && k >= 4 ? data + at - 4 : nullptr;
    skip_ = len - (want_ - 9);
    have_ = 0;
    want_ = 9;
    if ((type == NGHTTP2_DATA || type == NGHTTP2_PRIORITY || dep >= 0) &&
        !on(start, type, U31(head_ + 5), dep, dep_at))
      return;
  }
}

// The session's callbacks, with the connection as user data.
struct H2Callbacks {
  static H2Conn& conn(void* user) { return *static_cast<H2Conn*>(user); }
  static H2Stream* stream(nghttp2_session* session, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    H2Conn& c = conn(user);
    if (c.out_.Size() >= kOutHigh) return NGHTTP2_ERR_WOULDBLOCK;
    c.out_.Append(data, len);
    return static_cast<ssize_t>(len);
  }

  // A DATA frame whose payload comes straight from the stream's queue (or
  // its file) into the batch.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    H2Conn& c = conn(user);
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t pad = frame->data.padlen;
    const std::size_t start = c.out_.Size();
    char* p = c.out_.Extend(9 + pad + length);
    std::memcpy(p, framehd, 9);
    p += 9;
    if (pad > 0) *p++ = static_cast<char>(pad - 1);
    if (!s->TakeOut(p, length)) {
      // The session resets the stream.
      c.out_.Truncate(start);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (pad > 1) std::memset(p + length, 0, pad - 1);
    return c.out_.Size() >= kOutHigh ? NGHTTP2_ERR_PAUSE : 0;
  }

  static ssize_t readData(nghttp2_session* session, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t avail = s->OutAvailable();
    if (avail == 0 && !s->OutComplete()) {
      s->data_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(avail, length);
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == avail && s->OutComplete()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::vector<nghttp2_nv> nv;
      std::vector<std::string> store;
      s->writer.CollectTrailers(nv, store);
      if (!nv.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) ++s->queued_heads;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Conn& c = conn(user);
    // HEADERS on a client stream that is no longer open (DATA there never
    // reaches this callback: receive() checks it).
    if (hd->type == NGHTTP2_HEADERS) c.conn_error_ = c.closedStreamError(hd->stream_id, true);
    if (hd->type == NGHTTP2_PRIORITY && hd->stream_id == 0) c.conn_error_ = NGHTTP2_PROTOCOL_ERROR;
    if (c.conn_error_ != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // Frames that make us work without asking for anything.
    bool costly = false;
    switch (hd->type) {
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        costly = (hd->flags & NGHTTP2_FLAG_ACK) == 0;
        break;
      case NGHTTP2_PRIORITY:
      case NGHTTP2_PRIORITY_UPDATE:
        costly = true;
        break;
      case NGHTTP2_DATA:
        costly = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
        break;
      default:
        break;
    }
    if (costly && !c.control_.Take(async::Clock::now())) c.calm("control frame flood");
    return 0;
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Conn& c = conn(user);
    const int32_t id = frame->hd.stream_id;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.closed_streams_.Opened(id);
    c.heading_id_ = id;
    c.heading_ = nullptr;
    if (id == c.self_dependent_) {
      c.self_dependent_ = 0;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      c.heading_ = stream(session, id);  // trailers
      return 0;
    }
    // Handlers still running on streams that the client reset count against
    // its concurrency: resetting does not buy more work.
    if (c.handlers_ >= c.h2_.max_concurrent_streams || c.failed_) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      if (!c.failed_ && !c.resets_.Take(async::Clock::now())) c.calm("stream reset flood");
      return 0;
    }
    // A stream is made per request: its block comes back from the thread's
    // recent ones rather than from the general allocator.
    auto s = std::allocate_shared<H2Stream>(RecyclingAllocator<H2Stream>(), c, id, false);
    nghttp2_session_set_stream_user_data(session, id, s.get());
    c.heading_ = s.get();
    c.streams_.Add(std::move(s));
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Conn& c = conn(user);
    H2Stream* s = frame->hd.stream_id == c.heading_id_ ? c.heading_ : stream(session, frame->hd.stream_id);
    if (s)
      s->OnField(std::string_view(reinterpret_cast<const char*>(name), namelen),
                 std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Conn& c = conn(user);
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        c.preface_seen_ = true;
        if (!c.gated_.empty()) c.admitGated();
        break;
      case NGHTTP2_WINDOW_UPDATE:
        if (!c.gated_.empty()) c.admitGated();
        break;
      case NGHTTP2_DATA:
        if (H2Stream* s = stream(session, frame->hd.stream_id); s && end) s->OnEndStream();
        break;
      case NGHTTP2_HEADERS: {
        H2Stream* s = stream(session, frame->hd.stream_id);
        if (!s) break;
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
          if (end) s->OnEndStream();  // trailers
          break;
        }
        const std::shared_ptr<H2Stream>* owner = c.streams_.Owner(*s);
        if (!owner) break;
        if (const int refuse = s->OnHeadDone(end)) {
          s->writer.Refuse(refuse);
        } else {
          c.startHandler(*owner);
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    if (H2Stream* s = stream(session, id)) {
      s->OnData(data, len);
    } else {
      nghttp2_session_consume(session, id, len);
      conn(user).WakeWriter();
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
    H2Conn& c = conn(user);
    if (id & 1) c.closed_streams_.Closed(id, false);
    if (id == c.heading_id_) c.heading_ = nullptr;
    H2Stream* s = stream(session, id);
    if (!s) return 0;
    // A stream that ends before its response did, unless we reset it
    // ourselves: the client cancelled it, or provoked a reset.
    const bool early = !s->response_done && !s->reset_sent;
    s->OnClose(code);
    std::shared_ptr<H2Stream> keep = c.streams_.Take(*s);
    if (s->pushed) --c.pushes_;
    if (s->gated) c.ungate(*s);
    if (early && !c.failed_ && !c.closed_ && !c.resets_.Take(async::Clock::now())) c.calm("stream reset flood");
    // A windowless handler's stream may have been the one that closed.
    if (!c.gated_.empty()) c.admitGated();
    // A connection shutting down says its last word once it is drained.
    if (c.goaway_ && c.streams_.empty() && c.handlers_ == 0) c.finalGoaway();
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Conn& c = conn(user);
    if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
      if (auto* pushed = c.streams_.Find(frame->push_promise.promised_stream_id)) c.startHandler(*pushed);
      return 0;
    }
    if (frame->hd.stream_id == 0) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM && (frame->hd.stream_id & 1))
      c.closed_streams_.Closed(frame->hd.stream_id, true);
    H2Stream* s = stream(session, frame->hd.stream_id);
    if (!s) return 0;
    s->last_batch = c.fill_batch_;
    ++s->frames_sent;
    if (frame->hd.type == NGHTTP2_DATA) ++c.data_frames_;
    if (frame->hd.type == NGHTTP2_HEADERS) --s->queued_heads;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->response_done = true;
      // The answer is complete and nobody reads the rest of the request:
      // ask the client to stop sending it.
      if (!s->in_done && s->handler_done)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int, void* user) {
    H2Conn& c = conn(user);
    if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
      if (auto* pushed = c.streams_.Find(frame->push_promise.promised_stream_id)) {
        std::shared_ptr<H2Stream> gone = c.streams_.Take(**pushed);
        gone->OnClose(NGHTTP2_CANCEL);
        --c.pushes_;
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS)
      if (H2Stream* s = stream(session, frame->hd.stream_id)) --s->queued_heads;
    return 0;
  }
};

// ---------------------------------------------------------------------------

H2Conn::H2Conn(std::shared_ptr<Server> server, net::ConnPtr conn, ConnInfo info, const H2Options& options)
    : server_(std::move(server)),
      opts_(server_->Options()),
      h2_(options),
      conn_(std::move(conn)),
      ex_(conn_->Executor()),
      info_(std::move(info)),
      out_(kOutFirst, kOutRoom),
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

H2Conn::~H2Conn() {
  if (session_) nghttp2_session_del(session_);
}

nghttp2_data_provider H2Conn::DataProvider(H2Stream& s) {
  nghttp2_data_provider prd;
  prd.source.ptr = &s;
  prd.read_callback = &H2Callbacks::readData;
  return prd;
}

void H2Conn::initSession() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, &H2Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cb, &H2Callbacks::sendData);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &H2Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &H2Callbacks::onFrameNotSend);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, kDeflateTable);
  nghttp2_option_set_max_settings(opt, kMaxSettingsEntries);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  // A backstop behind our own count, which also sees resets the client
  // provokes.
  nghttp2_option_set_stream_reset_rate_limit(opt, 2 * uint64_t{h2_.reset_burst}, 2 * uint64_t{h2_.reset_rate});

  nghttp2_session_server_new3(&session_, cb, this, opt, H2SessionMemory());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(h2_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<std::size_t>(header_limit_, UINT32_MAX))},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (h2_.conn_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2_.conn_window);
}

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
  initSession();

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
  server_->UntrackConn(this);
  setState(ConnState::kClosed);
}

uint32_t H2Conn::closedStreamError(int32_t id, bool headers) const {
  if (!(id & 1) || !closed_streams_.Known(id) || nghttp2_session_find_stream(session_, id)) return 0;
  switch (closed_streams_.Judge(id, headers)) {
    case H2ClosedStreams::Verdict::kStreamClosed:
      return NGHTTP2_STREAM_CLOSED;
    case H2ClosedStreams::Verdict::kProtocolError:
      return NGHTTP2_PROTOCOL_ERROR;
    default:
      return 0;
  }
}

void H2Conn::receive(char* data, std::size_t n) {
  // The session is fed up to each DATA or PRIORITY frame before that frame
  // is judged, so that it meets the streams as the frames before it left
  // them.
  std::size_t fed = 0;
  auto feed = [&](std::size_t upto) {
    if (upto <= fed || failed_) return !failed_;
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data + fed), upto - fed);
    fed = upto;
    if (rv >= 0) return true;
    failed_ = true;
    opts_.logger.Debug(Sprintf("http2: closing connection from %s: %s", remote_, nghttp2_strerror(static_cast<int>(rv))));
    // Says why, unless the session has queued its own GOAWAY already.
    const bool abuse = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    const uint32_t code = conn_error_ != 0 ? conn_error_
                          : abuse          ? uint32_t{NGHTTP2_ENHANCE_YOUR_CALM}
                                           : uint32_t{NGHTTP2_PROTOCOL_ERROR};
    nghttp2_session_terminate_session(session_, code);
    return false;
  };
  scan_.Feed(data, n, [&](std::size_t start, uint8_t type, int32_t id, int32_t dep, char* dep_at) {
    if (!feed(start)) return false;
    if (type == NGHTTP2_DATA) {
      conn_error_ = closedStreamError(id, false);
    } else if (id == 0) {
      // Stream 0: refused by the session, or by onBeginFrame.
    } else if (dep == id && type == NGHTTP2_HEADERS) {
      // The session would end the connection for this stream error: it
      // gets a dependency on nothing (priorities are off) and the stream is
      // reset once opened. One split across reads is left to the session.
      if (dep_at) {
        std::memset(dep_at, 0, 4);
        self_dependent_ = id;
      }
    } else if (dep == id) {
      if ((id & 1) && !closed_streams_.Known(id)) {
        // Only a flood has more waiting at once.
        if (idle_reset_count_ == std::size(idle_resets_)) {
          calm("self-dependent priority flood");
          return false;
        }
        idle_resets_[idle_reset_count_++] = id;
      } else {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
      }
    }
    if (conn_error_ == 0) return true;
    failed_ = true;
    opts_.logger.Debug(Sprintf("http2: closing connection from %s: frame on a closed stream", remote_));
    nghttp2_session_terminate_session(session_, conn_error_);
    return false;
  });
  feed(n);
  WakeWriter();
}

async::Task<void> H2Conn::writeLoop(std::shared_ptr<H2Conn> keep_alive) {
  (void)keep_alive;
  while (!closed_) {
    for (std::size_t i = 0; i < idle_reset_count_; ++i) {
      const uint32_t id = static_cast<uint32_t>(idle_resets_[i]);
      const uint8_t frame[13] = {0, 0, 4, NGHTTP2_RST_STREAM, 0, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                 uint8_t(id), 0, 0, 0, NGHTTP2_PROTOCOL_ERROR};
      out_.Append(frame, sizeof frame);
    }
    idle_reset_count_ = 0;
    if (nghttp2_session_send(session_) != 0) {
      failed_ = true;
      closed_ = true;
      conn_->Close();
      break;
    }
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
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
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
  writer_running_ = false;
  wakeWriteWaiters();
  done_wait_.Wake();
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
    self->Reset(*s, NGHTTP2_INTERNAL_ERROR);
    s->handler_running = false;
    self->handlerEnded();
  });
}

async::Task<void> H2Conn::runHandler(H2Stream& s) {
  s.req.SetCtxSource(&s);
  Error err = co_await server_->CallHandler(s.writer, s.req);
  s.HandlerReturned();
  if (err || s.writer.Aborted()) {
    Reset(s, NGHTTP2_INTERNAL_ERROR);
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
  idle_since_ = async::Clock::now();
  if (state_ == ConnState::kActive) setState(ConnState::kIdle);
  done_wait_.Wake();
  // A shutting-down connection goes once its last exchange is done.
  if (goaway_ && streams_.empty()) finalGoaway();
}

bool H2Conn::windowShut(const H2Stream& s) const {
  return nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
         nghttp2_session_get_remote_window_size(session_) <= 0;
}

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
  if (s.data_deferred && !s.closed) {
    s.data_deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  WakeWriter();
}

void H2Conn::Reset(H2Stream& s, uint32_t code) {
  if (s.closed || s.reset_sent) return;
  s.reset_sent = true;
  s.borrowed = {};
  s.file = nullptr;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  s.CancelCtx();
  s.read_wait.Wake();
  s.write_wait.Wake();
  WakeWriter();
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
  if (closed_ || failed_ || goaway_) return Error("http2: connection closing");
  if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_PUSH) == 0) return ErrNotSupported();
  const uint32_t peer_max = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (pushes_ >= std::min(peer_max, h2_.max_concurrent_streams))
    return Error("http2: push would exceed peer's SETTINGS_MAX_CONCURRENT_STREAMS");
  return {};
}

Error H2Conn::Promise(H2Stream& parent, std::shared_ptr<H2Stream> pushed, const std::vector<nghttp2_nv>& nv) {
  const int32_t id =
      nghttp2_submit_push_promise(session_, NGHTTP2_FLAG_NONE, parent.id, nv.data(), nv.size(), pushed.get());
  if (id < 0) return Errorf("http2: push: %s", nghttp2_strerror(id));
  pushed->id = id;
  ++pushes_;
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
  nghttp2_submit_shutdown_notice(session_);
  WakeWriter();
  goaway_timer_ = std::make_unique<asio::steady_timer>(ex_, kGoawayGrace);
  goaway_timer_->async_wait([self = shared_from_this()](const async::ErrorCode& ec) {
    if (!ec) self->finalGoaway();
  });
}

void H2Conn::finalGoaway() {
  if (final_goaway_ || failed_ || closed_) return;
  final_goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  WakeWriter();
}

void H2Conn::calm(std::string_view why) {
  if (failed_) return;
  failed_ = true;
  opts_.logger.Debug(Sprintf("http2: closing connection from %s: %s", remote_, why));
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  WakeWriter();
}

void H2Conn::closeStreams() {
  heading_ = nullptr;
  gated_.clear();
  for (auto& s : streams_.TakeAll()) s->OnClose(NGHTTP2_CANCEL);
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
    scratch_ = HeadScratch();
  }
  if (idle && idle_timeout_ > kNoSpan && now - idle_since_ >= idle_timeout_) {
    beginGoaway();
    return;
  }
  for (const auto& s : streams_) {
    if (!s->handler_running || s->response_done || s->reset_sent || s->closed) continue;
    if (now >= s->write_fatal || now >= s->write_deadline) Reset(*s, NGHTTP2_INTERNAL_ERROR);
  }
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
  for (const auto& s : streams_) {
    if (s->waiting_since == kNoDeadline || now - s->waiting_since < stall_) continue;
    if (conn_stalled || nghttp2_session_get_stream_remote_window_size(session_, s->id) <= 0)
      Reset(*s, NGHTTP2_CANCEL);
  }
  while (!gated_.empty() && now - gated_.front()->gated_at >= stall_) {
    std::shared_ptr<H2Stream> s = std::move(gated_.front());
    gated_.pop_front();
    s->gated = false;
    Reset(*s, NGHTTP2_REFUSED_STREAM);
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
