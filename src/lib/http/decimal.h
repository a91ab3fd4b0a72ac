// Non-negative decimal numbers as HTTP writes lengths and byte positions.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace ferni::lib::http {

// Digits only (no sign, no spaces), at most 18 of them so that the value fits.
inline bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// v in decimal, written into buf (no allocation); the view is into buf.
inline std::string_view FormatDecimal(char (&buf)[24], int64_t v) {
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace ferni::lib::http
