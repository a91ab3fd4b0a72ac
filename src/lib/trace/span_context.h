// Trace and span identifiers and the span context that travels between
// processes: IDs are random, from a fast generator seeded per thread from
// the system's CSPRNG, and never all zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferni::lib::trace {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagSampled = 0x01;

template <size_t N>
bool IsValidID(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id)
    if (b) return true;
  return false;
}

// Lower-case hex of an ID: 32 digits for a trace, 16 for a span.
template <size_t N>
std::string HexID(const std::array<uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
  return out;
}

// Parses exactly 2*N hex digits; lower case only unless any_case. A
// shorter text is refused (see ParseHexIDPadded).
template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHexID(std::string_view s, bool any_case = false);
// Like ParseHexID, but a text of 1 to 2*N digits is left-padded with zeros.
template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHexIDPadded(std::string_view s, bool any_case = false);

// A new random ID, never all zero.
TraceID NewTraceID();
SpanID NewSpanID();

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;
  // Whether it came from another process (extracted from a request).
  bool remote = false;
  // The W3C tracestate list, passed on unchanged.
  std::string trace_state;

  bool IsValid() const { return IsValidID(trace_id) && IsValidID(span_id); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

}  // namespace ferni::lib::trace
