// HTTP/2 framing (internal): frame types, flags, error codes and settings
// of RFC 9113, and the 9-byte frame header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferni::lib::http::detail::h2 {

// The array also holds the terminating NUL, so its sizeof is 25; use kClientPrefaceSize for the
// bytes on the wire.
inline constexpr char kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kClientPrefaceSize = 24;
inline constexpr std::size_t kFrameHeaderSize = 9;
// SETTINGS_MAX_FRAME_SIZE's initial value, which we never raise: no frame
// of ours or of the peer's is larger.
inline constexpr std::size_t kMaxFrameSize = 16384;
inline constexpr int32_t kInitialWindow = 65535;
// 2^31 - 1, the largest window the protocol allows. Being 64 bits wide, it makes arithmetic with
// an int32_t window widen instead of overflowing.
inline constexpr int64_t kMaxWindow = 0x7fffffff;

// Not contiguous, and a received type byte can hold a value that is not listed.
enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
  kPriorityUpdate = 0x10,
};

// Bits whose meaning depends on the frame type: 0x1 is END_STREAM on DATA and HEADERS but ACK on
// SETTINGS and PING.
enum Flag : uint8_t {
  kFlagEndStream = 0x1,
  kFlagAck = 0x1,
  kFlagEndHeaders = 0x4,
  kFlagPadded = 0x8,
  kFlagPriority = 0x20,
};

enum ErrorCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHttp11Required = 0xd,
};

enum SettingId : uint16_t {
  kSettingsHeaderTableSize = 0x1,
  kSettingsEnablePush = 0x2,
  kSettingsMaxConcurrentStreams = 0x3,
  kSettingsInitialWindowSize = 0x4,
  kSettingsMaxFrameSize = 0x5,
  kSettingsMaxHeaderListSize = 0x6,
  kSettingsEnableConnectProtocol = 0x8,
  kSettingsNoRfc7540Priorities = 0x9,
};

// length is a 24-bit field on the wire, so a parsed one can reach 16777215, far above
// kMaxFrameSize; parsing does not compare the two.
struct FrameHeader {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream = 0;
};

// Big-endian. Each byte is widened to uint32_t before its shift, as a plain uint8_t would promote
// to int and a high first byte would reach the sign bit.
inline uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// A stream identifier or window increment: the top bit is reserved.
inline int32_t ReadU31(const uint8_t* p) { return static_cast<int32_t>(ReadU32(p) & 0x7fffffffu); }

// Reads exactly kFrameHeaderSize bytes, which must be there. The bytes 00 00 05 01 04 00 00 00 01
// give length 5, HEADERS, END_HEADERS, stream 1.
inline FrameHeader ParseFrameHeader(const uint8_t* p) {
  return FrameHeader{(uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], p[3], p[4], ReadU31(p + 5)};
}

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Writes 9 bytes at p. Only the low 24 bits of length are kept: 16384 becomes 00 40 00.
inline void PutFrameHeader(uint8_t* p, std::size_t length, uint8_t type, uint8_t flags, int32_t stream) {
  p[0] = static_cast<uint8_t>(length >> 16);
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length);
  p[3] = type;
  p[4] = flags;
  PutU32(p + 5, static_cast<uint32_t>(stream));
}

}  // namespace ferni::lib::http::detail::h2
