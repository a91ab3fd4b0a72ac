#include "lib/trace/span_context.h"

#include <sys/random.h>

#include <cstring>
#include <ctime>

namespace ferni::lib::trace {
namespace {

int hexValue(char c, bool any_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// xoshiro256**: fast, and as unpredictable as its seed, which comes from the
// kernel's CSPRNG for each thread.
class Generator {
 public:
  Generator() {
    size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(s_);
    while (got < sizeof s_) {
      ssize_t n = getrandom(p + got, sizeof s_ - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof s_) {
      // No kernel randomness (should not happen): the clock and the
      // thread's address at least keep threads apart.
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      s_[0] ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL;
      s_[1] ^= static_cast<uint64_t>(ts.tv_sec);
      s_[2] ^= reinterpret_cast<uintptr_t>(this);
      s_[3] ^= 0x2545f4914f6cdd1dULL;
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
  }

  uint64_t Next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4] = {};
};

Generator& generator() {
  thread_local Generator g;
  return g;
}

template <size_t N>
void fill(std::array<uint8_t, N>& id) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t v = generator().Next();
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
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHexIDPadded(std::string_view s, bool any_case) {
  if (s.empty() || s.size() > 2 * N) return std::nullopt;
  char buf[2 * N];
  std::memset(buf, '0', sizeof buf);
  std::memcpy(buf + (2 * N - s.size()), s.data(), s.size());
  return ParseHexID<N>(std::string_view(buf, sizeof buf), any_case);
}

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
