/*
 * Makes random IDs and parses hex ones. The padded parser fills a short text up to full width and
 * hands it to the strict one, so both share the digit rules. Parsing does not refuse an all-zero
 * ID; that is left to IsValidID.
 */
#include "lib/trace/span_context.h"

#include <cstring>

#include "lib/base/random.h"

namespace ferni::lib::trace {
namespace {

int hexValue(char c, bool any_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// N must be a multiple of 8, since each step copies eight whole bytes. The loop draws again in the
// rare case that all bytes are zero.
template <size_t N>
void fill(std::array<uint8_t, N>& id) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t v = FastRandUint64();
      std::memcpy(id.data() + i, &v, 8);
    }
  } while (!IsValidID(id));
}

}  // namespace

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHexID(std::string_view s, bool any_case) {
  if (s.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexValue(s[2 * i], any_case);
    const int lo = hexValue(s[2 * i + 1], any_case);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4b" gives 4 << 4 | 11 = 0x4b.
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHexIDPadded(std::string_view s, bool any_case) {
  // The length check has to come first: a longer text would make the offset below wrap around and
  // the copy overrun buf.
  if (s.empty() || s.size() > 2 * N) return std::nullopt;
  char buf[2 * N];
  std::memset(buf, '0', sizeof buf);
  // Right-aligned: for N = 8, "abc" goes to offset 13, behind 13 zeros.
  std::memcpy(buf + (2 * N - s.size()), s.data(), s.size());
  return ParseHexID<N>(std::string_view(buf, sizeof buf), any_case);
}

// The header only declares the templates, so a size used in another source file needs its line
// here or the program does not link.
template std::optional<std::array<uint8_t, 1>> ParseHexID<1>(std::string_view, bool);
template std::optional<std::array<uint8_t, 1>> ParseHexIDPadded<1>(std::string_view, bool);
template std::optional<TraceID> ParseHexID<16>(std::string_view, bool);
template std::optional<SpanID> ParseHexID<8>(std::string_view, bool);
template std::optional<TraceID> ParseHexIDPadded<16>(std::string_view, bool);
template std::optional<SpanID> ParseHexIDPadded<8>(std::string_view, bool);

TraceID NewTraceID() {
  TraceID id;
  fill(id);
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  fill(id);
  return id;
}

}  // namespace ferni::lib::trace
