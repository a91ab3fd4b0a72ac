// The input side of an HTTP/2 connection: frames parsed as bytes arrive,
// checked against the protocol's rules, and turned into stream events.
#include <algorithm>
#include <cstring>

#include "lib/base/recycling_allocator.h"
#include "lib/http/h2/h2_conn.h"

namespace ferni::lib::http::detail {

namespace {
// A SETTINGS frame of a client holds a handful of entries.
constexpr std::size_t kMaxSettingsEntries = 32;
// CONTINUATION frames after one HEADERS frame.
constexpr std::size_t kMaxContinuations = 8;
}  // namespace

// Input may be cut at any byte, so the position is kept in members between calls: preface_left_,
// then head_have_ for a partial frame header, then in_frame_ with payload_ or data_left_ for a
// partial payload. Each turn of the loop handles one such piece, and a failure stops it with the
// rest of the input unread.
void H2Conn::receive(const char* data, std::size_t n) {
  std::size_t at = 0;
  while (at < n && !failed_) {
    if (preface_left_ > 0) {
      const std::size_t k = std::min(preface_left_, n - at);
      // Compares only the part that has arrived, so a wrong client is refused early. With 10 of
      // the 24 bytes already matched, preface_left_ is 14 and the comparison starts at offset 10.
      if (std::memcmp(data + at, h2::kClientPreface + (h2::kClientPrefaceSize - preface_left_), k) != 0) {
        terminate(h2::kProtocolError, "bad client preface");
        break;
      }
      preface_left_ -= k;
      at += k;
      continue;
    }
    if (!in_frame_) {
      const std::size_t k = std::min(h2::kFrameHeaderSize - head_have_, n - at);
      std::memcpy(head_ + head_have_, data + at, k);
      head_have_ += k;
      at += k;
      if (head_have_ < h2::kFrameHeaderSize) break;
      head_have_ = 0;
      frame_ = h2::ParseFrameHeader(head_);
      const h2::FrameHeader& h = frame_;
      // Checked before any payload is stored, which keeps payload_ within kMaxFrameSize.
      if (h.length > h2::kMaxFrameSize) {
        terminate(h2::kFrameSizeError, "frame too large");
        break;
      }
      // A header block admits nothing but its own CONTINUATION frames.
      if (block_stream_ != 0 && (h.type != h2::kContinuation || h.stream != block_stream_)) {
        terminate(h2::kProtocolError, "header block interrupted");
        break;
      }
      // settings_seen_ is set by onSettings once a whole SETTINGS frame has been accepted. An
      // acknowledgement does not count as the opening one.
      if (!settings_seen_ && (h.type != h2::kSettings || (h.flags & h2::kFlagAck))) {
        terminate(h2::kProtocolError, "connection does not open with SETTINGS");
        break;
      }
      countCost(h);
      if (failed_) break;
      if (h.type == h2::kData) {
        data_left_ = h.length;
        data_pad_ = 0;
        data_pad_read_ = (h.flags & h2::kFlagPadded) == 0;
        // False comes back only after terminate was called, so there is no payload left to follow.
        if (!onDataBegin(h)) continue;
        in_frame_ = true;
        if (h.length == 0) {
          in_frame_ = false;
          onDataEnd();
        }
        continue;
      }
      if (h.length == 0) {
        // There is no payload to point at, so the handlers test h.length before they read through
        // the pointer.
        onFrame(h, nullptr);
        continue;
      }
      // A payload wholly at hand is read where it is.
      if (n - at >= h.length) {
        onFrame(h, reinterpret_cast<const uint8_t*>(data + at));
        at += h.length;
        continue;
      }
      // The payload is split between calls: it is gathered here, and onFrame runs once
      // payload_want_ bytes are in. frame_ keeps the header meanwhile.
      payload_.clear();
      payload_want_ = h.length;
      in_frame_ = true;
      continue;
    }
    if (frame_.type != h2::kData) {
      const std::size_t k = std::min(payload_want_ - payload_.size(), n - at);
      payload_.append(data + at, k);
      at += k;
      if (payload_.size() < payload_want_) break;
      in_frame_ = false;
      onFrame(frame_, reinterpret_cast<const uint8_t*>(payload_.data()));
      continue;
    }
    // DATA goes to its stream as it arrives.
    if (!data_pad_read_) {
      // The first payload byte gives the padding length and is itself part of the frame. The code
      // then runs on instead of looping, so that a one-byte frame with a padding length of 0 ends
      // at once, even when the input ends with it.
      data_pad_ = static_cast<uint8_t>(data[at++]);
      --data_left_;
      data_pad_read_ = true;
      if (data_pad_ > data_left_) {
        terminate(h2::kProtocolError, "DATA padding exceeds the frame");
        break;
      }
    }
    // Padding comes last. For a length of 10 and a padding of 3, 9 bytes are left after the length
    // byte and body is 6; once those are delivered body is 0, and the remaining 3 are skipped
    // without reaching onData.
    const std::size_t body = data_left_ - data_pad_;
    const std::size_t k = std::min(body > 0 ? body : data_left_, n - at);
    if (body > 0) onData(data + at, k);
    at += k;
    data_left_ -= k;
    if (data_left_ == 0) {
      in_frame_ = false;
      onDataEnd();
    }
  }
  closing_.clear();
  WakeWriter();
}

void H2Conn::countCost(const h2::FrameHeader& h) {
  // Frames that make us work without asking for anything.
  bool costly = false;
  switch (h.type) {
    case h2::kPing:
    case h2::kSettings:
      costly = (h.flags & h2::kFlagAck) == 0;
      break;
    case h2::kPriority:
    case h2::kPriorityUpdate:
      costly = true;
      break;
    case h2::kData:
      // An empty DATA frame that ends the stream is an ordinary end of a body. Without that flag
      // it carries nothing and uses no window, so flow control would not limit how many arrive.
      costly = h.length == 0 && (h.flags & h2::kFlagEndStream) == 0;
      break;
    default:
      break;
  }
  // Only costly frames draw on the control_ budget, since the test stops short for the others.
  if (costly && !control_.Take(async::Clock::now())) calm("control frame flood");
}

// DATA does not come this way: receive passes it on piece by piece. The payload pointer may lead
// into the caller's buffer or payload_, so a handler that needs the bytes later has to copy them.
void H2Conn::onFrame(const h2::FrameHeader& h, const uint8_t* p) {
  switch (h.type) {
    case h2::kHeaders:
      onHeadersFrame(h, p);
      break;
    case h2::kContinuation:
      onContinuation(h, p);
      break;
    case h2::kPriority:
      onPriority(h, p);
      break;
    case h2::kRstStream:
      onRstStream(h, p);
      break;
    case h2::kSettings:
      onSettings(h, p);
      break;
    case h2::kPushPromise:
      terminate(h2::kProtocolError, "PUSH_PROMISE from a client");
      break;
    case h2::kPing:
      if (h.stream != 0) {
        terminate(h2::kProtocolError, "PING on a stream");
      } else if (h.length != 8) {
        terminate(h2::kFrameSizeError, "PING of a wrong size");
      } else if ((h.flags & h2::kFlagAck) == 0) {
        // The answer carries the same 8 bytes back. An acknowledgement gets no answer, or the two
        // sides would go on forever.
        queueFrame(h2::kPing, h2::kFlagAck, 0, p, 8);
        ackQueued();
      }
      break;
    case h2::kGoaway:
      onGoaway(h, p);
      break;
    case h2::kWindowUpdate:
      onWindowUpdate(h, p);
      break;
    default:
      break;  // unknown types and PRIORITY_UPDATE are ignored
  }
}

void H2Conn::onSettings(const h2::FrameHeader& h, const uint8_t* p) {
  if (h.stream != 0) return terminate(h2::kProtocolError, "SETTINGS on a stream");
  if (h.flags & h2::kFlagAck) {
    if (h.length != 0) return terminate(h2::kFrameSizeError, "SETTINGS acknowledgement with a payload");
    if (!settings_acked_) {
      // Our stream window holds from now on; until now the client may have
      // sent by the initial one.
      settings_acked_ = true;
      // With an initial window of 65535 and a stream_window of 32768, shrink is 32767. A stream
      // with 5535 left then stands at -27232, which is allowed: it takes no more data until enough
      // has been consumed. A larger stream_window gives 0, as streams were already opened with it.
      const int64_t shrink = std::max<int64_t>(h2::kInitialWindow - h2_.stream_window, 0);
      for (const auto& s : streams_) s->recv_window -= shrink;
    }
    return;
  }
  if (h.length % 6 != 0) return terminate(h2::kFrameSizeError, "SETTINGS of a wrong size");
  if (h.length / 6 > kMaxSettingsEntries) return calm("too many settings");
  for (std::size_t at = 0; at < h.length; at += 6) {
    // An entry is a 16-bit id and a 32-bit value, high byte first: 00 04 00 01 00 00 is id 4 with
    // the value 65536.
    const uint16_t id = static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
    const uint32_t v = h2::ReadU32(p + at + 2);
    switch (id) {
      case h2::kSettingsHeaderTableSize:
        encoder_.SetPeerMaxTableSize(v);
        break;
      case h2::kSettingsEnablePush:
        if (v > 1) return terminate(h2::kProtocolError, "bad SETTINGS_ENABLE_PUSH");
        peer_push_ = v == 1;
        break;
      case h2::kSettingsMaxConcurrentStreams:
        peer_max_streams_ = v;
        break;
      case h2::kSettingsInitialWindowSize: {
        if (v > h2::kMaxWindow) return terminate(h2::kFlowControlError, "bad SETTINGS_INITIAL_WINDOW_SIZE");
        // The change applies to open streams too and may take them below zero. Going from 65535 to
        // 20000 gives a delta of -45535, so a stream with 10000 left stands at -35535 and has to
        // wait for updates.
        const int64_t delta = int64_t{v} - peer_initial_window_;
        for (const auto& s : streams_) {
          if (s->send_window + delta > h2::kMaxWindow) return terminate(h2::kFlowControlError, "stream window overflow");
          s->send_window += delta;
        }
        peer_initial_window_ = v;
        // Streams may have been waiting for window, so a rise puts them up for sending again. A
        // cut gives them nothing new to do.
        if (delta > 0)
          for (const auto& s : streams_) enqueue(*s);
        break;
      }
      case h2::kSettingsMaxFrameSize:
        // The value is checked but not stored. Header blocks are cut at kMaxFrameSize, the least a
        // client may set, so they fit whatever it chose.
        if (v < h2::kMaxFrameSize || v > 0xffffff) return terminate(h2::kProtocolError, "bad SETTINGS_MAX_FRAME_SIZE");
        break;
      case h2::kSettingsEnableConnectProtocol:
      case h2::kSettingsNoRfc7540Priorities:
        if (v > 1) return terminate(h2::kProtocolError, "bad boolean setting");
        break;
      default:
        break;  // SETTINGS_MAX_HEADER_LIST_SIZE is advice; unknown ones are ignored
    }
  }
  // The acknowledgement tells the client that its values are in force, so it is queued after the
  // last entry has been applied.
  queueFrame(h2::kSettings, h2::kFlagAck, 0, nullptr, 0);
  ackQueued();
  settings_seen_ = true;
  preface_seen_ = true;
  if (!gated_.empty()) admitGated();
}

void H2Conn::onHeadersFrame(const h2::FrameHeader& h, const uint8_t* p) {
  if (h.stream == 0) return terminate(h2::kProtocolError, "HEADERS on stream 0");
  std::size_t at = 0, pad = 0;
  if (h.flags & h2::kFlagPadded) {
    if (h.length < 1) return terminate(h2::kFrameSizeError, "HEADERS too short");
    pad = p[0];
    at = 1;
  }
  // Cleared for each block, since only a HEADERS frame with the priority flag sets it.
  block_self_dependent_ = false;
  if (h.flags & h2::kFlagPriority) {
    if (h.length < at + 5) return terminate(h2::kFrameSizeError, "HEADERS too short");
    block_self_dependent_ = h2::ReadU31(p + at) == h.stream;
    at += 5;
  }
  // The checks above ensure that at does not exceed h.length, so the unsigned subtraction cannot
  // wrap. With both flags, a length of 50 and a padding of 10, at is 6 and the block has 34 bytes.
  if (pad > h.length - at) return terminate(h2::kProtocolError, "HEADERS padding exceeds the frame");
  const std::size_t size = h.length - at - pad;
  block_end_stream_ = (h.flags & h2::kFlagEndStream) != 0;
  block_continuations_ = 0;
  if (h.flags & h2::kFlagEndHeaders) {
    block_stream_ = h.stream;
    return onHeaderBlock(p + at, size);
  }
  // From here receive admits only CONTINUATION frames of this stream. The fragment is copied
  // because the payload does not outlast the call.
  block_stream_ = h.stream;
  block_.assign(reinterpret_cast<const char*>(p + at), size);
}

void H2Conn::onContinuation(const h2::FrameHeader& h, const uint8_t* p) {
  if (block_stream_ == 0) return terminate(h2::kProtocolError, "CONTINUATION without HEADERS");
  // The eighth CONTINUATION still passes and the ninth does not, so block_ holds at most nine
  // frames' worth of bytes.
  if (++block_continuations_ > kMaxContinuations) return calm("too many CONTINUATION frames");
  block_.append(reinterpret_cast<const char*>(p), h.length);
  if (h.flags & h2::kFlagEndHeaders) onHeaderBlock(reinterpret_cast<const uint8_t*>(block_.data()), block_.size());
}

// Works out what is to become of the stream first, then decodes, and only then acts on a stream
// error. The decoder's table is shared by the whole connection, so even the block of a refused or
// dropped stream has to pass through it, or later blocks would decode wrongly.
void H2Conn::onHeaderBlock(const uint8_t* data, std::size_t n) {
  const int32_t id = block_stream_;
  block_stream_ = 0;
  const bool end = block_end_stream_;
  H2Stream* target = nullptr;
  bool trailers = false;
  uint32_t reset = 0;  // a stream error for id, once the block is decoded
  if (H2Stream* s = find(id)) {
    if (s->in_done) {
      reset = h2::kStreamClosed;
    } else if (!end || block_self_dependent_) {
      reset = h2::kProtocolError;  // trailers end the stream
    } else {
      target = s;
      trailers = true;
    }
  } else if ((id & 1) == 0) {
    return terminate(h2::kProtocolError, "HEADERS on a server stream");
  } else if (closed_streams_.Known(id)) {
    // An answer of 0 means the frame is tolerated: target stays null, and the block is decoded and
    // dropped.
    if (const uint32_t err = notOpenError(id, true)) return terminate(err, "HEADERS on a closed stream");
  } else {
    closed_streams_.Opened(id);
    if (id > goaway_last_) {
      // Past our GOAWAY: decoded for the table's sake, and dropped with
      // whatever follows on it.
      closed_streams_.Closed(id, true);
    } else if (block_self_dependent_) {
      reset = h2::kProtocolError;
    } else if (handlers_ >= h2_.max_concurrent_streams || failed_) {
      // Handlers still running on streams that the client reset count
      // against its concurrency: resetting does not buy more work.
      reset = h2::kRefusedStream;
      // A refusal draws on the resets_ budget, so a client that keeps opening streams past the
      // limit runs into calm.
      if (!resets_.Take(async::Clock::now())) calm("stream reset flood");
    } else {
      // A stream is made per request: its block comes back from the
      // thread's recent ones rather than from the general allocator.
      auto s = std::allocate_shared<H2Stream>(RecyclingAllocator<H2Stream>(), *this, id, false);
      s->send_window = peer_initial_window_;
      // Until our SETTINGS are acknowledged the client may go by the protocol's initial window, so
      // the larger of the two applies. onSettings takes the difference back.
      s->recv_window = settings_acked_ ? h2_.stream_window : std::max(h2_.stream_window, h2::kInitialWindow);
      target = s.get();
      streams_.Add(std::move(s));
    }
  }
  head_check_.Begin(target, trailers);
  // A failed decode leaves the shared table in an unknown state, which is why it ends the
  // connection and not just the stream.
  if (!decoder_.Decode(data, n, head_check_)) return terminate(h2::kCompressionError, "header block does not decode");
  if (reset != 0) return resetId(id, reset);
  if (!target) return;
  if (!head_check_.End()) return Reset(*target, h2::kProtocolError);
  if (trailers) return remoteEnded(*target);
  target->declared_length = head_check_.ContentLength();
  // The stream ends with its head, so a Content-Length of 5, say, can no longer be met. A negative
  // declared_length means that none was given.
  if (end && target->declared_length > 0) return Reset(*target, h2::kProtocolError);
  const std::shared_ptr<H2Stream>* owner = streams_.Owner(*target);
  if (!owner) return;
  // A nonzero result is what the writer refuses the request with; on 0 the handler starts.
  if (const int refuse = target->OnHeadDone(end)) {
    target->writer.Refuse(refuse);
  } else {
    startHandler(*owner);
  }
}

// A wrong size is an error of the stream alone here, whereas for RST_STREAM and WINDOW_UPDATE it
// ends the connection.
void H2Conn::onPriority(const h2::FrameHeader& h, const uint8_t* p) {
  if (h.stream == 0) return terminate(h2::kProtocolError, "PRIORITY on stream 0");
  if (h.length != 5) return resetId(h.stream, h2::kFrameSizeError);
  // Priorities are off; a stream that depends on itself is still an error.
  if (h2::ReadU31(p) == h.stream) resetId(h.stream, h2::kProtocolError);
}

void H2Conn::onRstStream(const h2::FrameHeader& h, const uint8_t* p) {
  if (h.stream == 0) return terminate(h2::kProtocolError, "RST_STREAM on stream 0");
  if (h.length != 4) return terminate(h2::kFrameSizeError, "RST_STREAM of a wrong size");
  H2Stream* s = find(h.stream);
  if (!s) {
    // A reset may cross with our own closing of the stream, so one for a stream that is gone is
    // ignored. Only a stream that was never opened makes it an error.
    if (idle(h.stream)) terminate(h2::kProtocolError, "RST_STREAM on an idle stream");
    return;
  }
  closeStream(*s, h2::ReadU32(p));
}

void H2Conn::onWindowUpdate(const h2::FrameHeader& h, const uint8_t* p) {
  if (h.length != 4) return terminate(h2::kFrameSizeError, "WINDOW_UPDATE of a wrong size");
  const int64_t inc = h2::ReadU31(p);
  if (h.stream == 0) {
    if (inc == 0) return terminate(h2::kProtocolError, "WINDOW_UPDATE of 0");
    // The sum is taken in 64 bits, so it cannot wrap before it is compared. An overflow here ends
    // the connection; on a stream it resets only that stream.
    if (send_window_ + inc > h2::kMaxWindow) return terminate(h2::kFlowControlError, "connection window overflow");
    // Streams are enqueued only when the window opens. Raised by 1000, a window of 0 enqueues them
    // all, while one of 500 enqueues none, since it was not holding them back.
    const bool was_shut = send_window_ <= 0;
    send_window_ += inc;
    if (was_shut && send_window_ > 0)
      for (const auto& s : streams_) enqueue(*s);
    if (!gated_.empty()) admitGated();
    return;
  }
  H2Stream* s = find(h.stream);
  if (!s) {
    if (idle(h.stream)) terminate(h2::kProtocolError, "WINDOW_UPDATE on an idle stream");
    return;
  }
  if (inc == 0) return Reset(*s, h2::kProtocolError);
  if (s->send_window + inc > h2::kMaxWindow) return Reset(*s, h2::kFlowControlError);
  s->send_window += inc;
  enqueue(*s);
  if (!gated_.empty()) admitGated();
}

void H2Conn::onGoaway(const h2::FrameHeader& h, const uint8_t*) {
  if (h.stream != 0) return terminate(h2::kProtocolError, "GOAWAY on a stream");
  // The payload starts with a last stream id and an error code of 4 bytes each. Neither is used,
  // and no stream is closed here.
  if (h.length < 8) return terminate(h2::kFrameSizeError, "GOAWAY too short");
  peer_goaway_ = true;
}

// Returns false if the connection was terminated. True with data_stream_ still null means the
// payload is read to its end but goes to no stream.
bool H2Conn::onDataBegin(const h2::FrameHeader& h) {
  data_stream_ = nullptr;
  if (h.stream == 0) {
    terminate(h2::kProtocolError, "DATA on stream 0");
    return false;
  }
  // The whole frame counts against the windows, its padding too.
  if (int64_t{h.length} > recv_window_) {
    terminate(h2::kFlowControlError, "connection window exceeded");
    return false;
  }
  recv_window_ -= h.length;
  H2Stream* s = find(h.stream);
  if (!s) {
    if (const uint32_t err = notOpenError(h.stream, false)) {
      terminate(err, "DATA on a stream that is not open");
      return false;
    }
    connConsumed(h.length);
    return true;
  }
  if (s->in_done) {
    connConsumed(h.length);
    Reset(*s, h2::kStreamClosed);
    return true;
  }
  if (int64_t{h.length} > s->recv_window) {
    connConsumed(h.length);
    Reset(*s, h2::kFlowControlError);
    return true;
  }
  s->recv_window -= h.length;
  data_stream_ = s;
  return true;
}

void H2Conn::onData(const char* p, std::size_t n) {
  H2Stream* s = data_stream_;
  // Looked at again for each piece, as the stream may have been closed or reset since the frame
  // began.
  if (s && (s->closed || s->reset_sent)) s = data_stream_ = nullptr;
  if (!s) return connConsumed(n);
  s->received += static_cast<int64_t>(n);
  // received already includes this piece: with 10 declared and 8 in, 4 more make 12 and reset the
  // stream before the excess is delivered. Exactly 10 passes.
  if (s->declared_length >= 0 && s->received > s->declared_length) {
    data_stream_ = nullptr;
    connConsumed(n);
    return Reset(*s, h2::kProtocolError);  // more than its Content-Length
  }
  s->OnData(reinterpret_cast<const uint8_t*>(p), n);
}

void H2Conn::onDataEnd() {
  H2Stream* s = data_stream_;
  data_stream_ = nullptr;
  const std::size_t pad = (frame_.flags & h2::kFlagPadded) ? std::size_t{data_pad_} + 1 : 0;
  if (s && (s->closed || s->reset_sent)) s = nullptr;
  if (!s) return connConsumed(pad);
  // Padding does not reach OnData, so its share of the window is given back here. This comes
  // before remoteEnded, because Consume stops crediting a stream whose input is done.
  Consume(*s, pad);
  if (frame_.flags & h2::kFlagEndStream) remoteEnded(*s);
}

// Reached from the last DATA frame and from trailers, so a body that is too short is caught either
// way. The stream closes here only if the response is already done; otherwise it stays open for
// it.
void H2Conn::remoteEnded(H2Stream& s) {
  if (s.declared_length >= 0 && s.received != s.declared_length) return Reset(s, h2::kProtocolError);
  s.OnEndStream();
  if (s.response_done) closeStream(s, h2::kNoError);
}

H2Stream* H2Conn::find(int32_t id) const {
  const std::shared_ptr<H2Stream>* s = streams_.Find(id);
  return s ? s->get() : nullptr;
}

// Odd ids are the client's and even ones are our pushes, handed out in rising order. With
// next_push_id_ at 6, stream 4 has been used and 8 is idle.
bool H2Conn::idle(int32_t id) const {
  return (id & 1) ? !closed_streams_.Known(id) : id >= next_push_id_;
}

uint32_t H2Conn::notOpenError(int32_t id, bool headers) const {
  if (idle(id)) return h2::kProtocolError;
  if ((id & 1) == 0) return 0;  // a pushed stream, gone
  switch (closed_streams_.Judge(id, headers)) {
    case H2ClosedStreams::Verdict::kStreamClosed:
      return h2::kStreamClosed;
    case H2ClosedStreams::Verdict::kProtocolError:
      return h2::kProtocolError;
    default:
      return 0;
  }
}

void H2Conn::Consume(H2Stream& s, std::size_t n) {
  if (n == 0) return;
  // The connection's share is given back even for a stream that is gone, because the other streams
  // draw on the same window.
  connConsumed(n);
  // A stream the client has ended (or that is gone) takes no more.
  if (s.closed || s.reset_sent || s.in_done) return;
  s.recv_unacked += n;
  // Updates are batched to half a window. With a stream_window of 65536, 20000 consumed bytes are
  // only noted, and 15000 more send one update for 35000.
  if (s.recv_unacked >= static_cast<std::size_t>(h2_.stream_window) / 2) {
    queueWindowUpdate(s.id, static_cast<uint32_t>(s.recv_unacked));
    s.recv_window += static_cast<int64_t>(s.recv_unacked);
    s.recv_unacked = 0;
    WakeWriter();
  }
}

void H2Conn::connConsumed(std::size_t n) {
  if (n == 0) return;
  recv_unacked_ += n;
  // A connection's window starts at the protocol's initial size and SETTINGS cannot lower it, so a
  // smaller conn_window does not count. With 32768 configured, window is 65535 and an update goes
  // out from 32767 bytes on.
  const std::size_t window = static_cast<std::size_t>(std::max<int32_t>(h2_.conn_window, h2::kInitialWindow));
  if (recv_unacked_ >= window / 2) {
    queueWindowUpdate(0, static_cast<uint32_t>(recv_unacked_));
    // Raised by exactly what the update announces, so that onDataBegin judges by the same window
    // as the client.
    recv_window_ += static_cast<int64_t>(recv_unacked_);
    recv_unacked_ = 0;
    WakeWriter();
  }
}

}  // namespace ferni::lib::http::detail
