/*
 * Converts a loosely typed setting between its stored text and numbers or JSON. Text that is not a
 * number reads as 0, and decoding keeps a bare JSON value as written, so its conversion waits
 * until it is read.
 */
#include "modules/fernihttp/weak_string.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "lib/json/encode.h"
#include "lib/json/record.h"

namespace ferni::fernihttp {
namespace {

// Optional sign and digits only.
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

int64_t WeakString::Int() const {
  std::string_view s = s_;
  if (!isDecimal(s)) return 0;
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // A negative value may have a magnitude one larger than a positive one, hence kMaxPos + 1.
  if (ec == std::errc::result_out_of_range || (!negative && v > kMaxPos) || (negative && v > kMaxPos + 1))
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return negative ? int64_t(0 - v) : int64_t(v);
}

double WeakString::Float64() const {
  if (s_.empty()) return 0;
  const char* begin = s_.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  // strtod stops at the first character it cannot use, so "1x" is refused as a whole instead of
  // giving 1.
  if (end != begin + s_.size()) return 0;
  return v;
}

lib::Error WeakString::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return lib::Error("unexpected end of JSON input");
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string s;
    if (lib::Error err = lib::json::Unmarshal(raw, s)) return err;
    s_ = std::move(s);
    return {};
  }
  // Null keeps the text that was there before.
  if (raw == "null") return {};
  s_ = std::string(raw);
  return {};
}

void WeakString::MarshalJSON(std::string& out) const {
  if (s_ == "true" || s_ == "false") {
    out += s_;
    return;
  }
  if (isDecimal(s_)) {
    std::string_view s = s_;
    bool negative = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
    // Numbers are written in plain form, "+007" as 7 and "-0" as 0; one outside the int64_t range
    // is written as a string.
    if (ec == std::errc() && (negative ? v <= kMaxPos + 1 : v <= kMaxPos)) {
      if (negative && v != 0) out += '-';
      out += std::to_string(v);
      return;
    }
  }
  lib::json::AppendString(out, s_);
}

}  // namespace ferni::fernihttp
