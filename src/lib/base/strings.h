// Small text utilities over string_view. Functions that return views point
// into their input: keep the input alive while the views are used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/same_bytes.h"

namespace ferni::lib {

// Splits s around every sep. An empty sep splits s into its UTF-8 runes (an
// invalid byte is one piece). Split("", ",") is {""}.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// As Split, with at most n pieces, the last holding the unsplit rest; n == 0
// gives no pieces, n < 0 all of them.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
// The runs of non-space text between white space (Unicode White_Space).
std::vector<std::string_view> Fields(std::string_view s);

// Unicode White_Space: ASCII \t \n \v \f \r space, U+0085, U+00A0 and the
// Unicode space separators.
bool IsSpaceRune(char32_t r);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Remove leading / trailing / both runes contained in cutset (a set of
// runes in UTF-8, not a prefix).
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Equal under simple Unicode case folding (K matches the Kelvin sign, ſ
// matches s). An invalid byte reads as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII letters only; every other byte is kept as it is.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
inline char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
// Equal when ASCII letters are folded ("Content-Type" and "content-TYPE");
// other bytes must match exactly. Inline: field names are compared so on
// every request.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Most names are asked for in the very form they are kept in: a compare a
  // word at a time settles those.
  if (!std::is_constant_evaluated() && SameBytes(a.data(), b.data(), a.size())) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x == y) continue;
    // Two bytes differing only in bit 0x20 are one letter in two cases.
    const char folded = static_cast<char>(y | 0x20);
    if ((x ^ y) != 0x20 || folded < 'a' || folded > 'z') return false;
  }
  return true;
}

// Cut slices s around the first sep: auto [before, after, found] = Cut(s, "=").
// Without sep: {s, "", false}.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
// Byte offset of the first / last sub in s, or -1.
inline ptrdiff_t Index(std::string_view s, std::string_view sub) {
  size_t i = s.find(sub);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}
inline ptrdiff_t LastIndex(std::string_view s, std::string_view sub) {
  size_t i = s.rfind(sub);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}

// Concatenates the elements of parts (anything iterable whose elements
// convert to string_view) with sep between them.
template <class Range>
std::string Join(const Range& parts, std::string_view sep) {
  size_t n = 0, count = 0;
  for (const auto& p : parts) {
    n += std::string_view(p).size();
    ++count;
  }
  std::string out;
  if (count == 0) return out;
  out.reserve(n + sep.size() * (count - 1));
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(p));
  }
  return out;
}

// Replaces the first n non-overlapping instances of old_s by new_s (n < 0:
// all). An empty old_s matches at the start and after each UTF-8 rune.
std::string Replace(std::string_view s, std::string_view old_s, std::string_view new_s, int n);
inline std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s) {
  return Replace(s, old_s, new_s, -1);
}
// count copies of s; aborts when the result's size would overflow.
std::string Repeat(std::string_view s, size_t count);

}  // namespace ferni::lib
