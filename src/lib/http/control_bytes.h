// Finding control bytes in field values eight bytes at a time (internal).
#pragma once

#include <cstdint>
#include <cstring>

namespace ferni::lib::http::detail {

// Whether the eight bytes at `at` may hold a byte below 0x20 (tab included)
// or 0x7f: the test may flag a good word, never misses a bad one.
inline bool WordMayHoldControl(const char* at) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, at, 8);
  const uint64_t del = x ^ (0x7f * kOnes);
  return ((((x - 0x20 * kOnes) & ~x) | ((del - kOnes) & ~del)) & kHigh) != 0;
}

}  // namespace ferni::lib::http::detail
