// Equality of short byte runs without a call into the C library: header
// names and values are a few dozen bytes, where memcmp's call costs more
// than the compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ferni::lib {

namespace detail {
template <class T>
inline T LoadUnaligned(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace detail

// Equal n bytes, compared a word at a time: the last word overlaps the one
// before it rather than falling back to bytes.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  using detail::LoadUnaligned;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (LoadUnaligned<uint64_t>(a + i) != LoadUnaligned<uint64_t>(b + i)) return false;
    return LoadUnaligned<uint64_t>(a + n - 8) == LoadUnaligned<uint64_t>(b + n - 8);
  }
  if (n >= 4)
    return LoadUnaligned<uint32_t>(a) == LoadUnaligned<uint32_t>(b) &&
           LoadUnaligned<uint32_t>(a + n - 4) == LoadUnaligned<uint32_t>(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

}  // namespace ferni::lib
