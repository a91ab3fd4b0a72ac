#include <cstdint>
#include <string>

#include "lib/base/strconv.h"
#include "lib/time/duration.h"
#include "lib/time/error_quote.h"

namespace ferni::lib {

namespace {

using time_internal::ErrorQuote;

__extension__ typedef unsigned __int128 Uint128;

constexpr size_t kMaxDurationText = 1024;
// Magnitudes are gathered unsigned; 2^63 itself is allowed for the negative
// bound.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalidDuration(std::string_view orig) { return Error("time: invalid duration " + ErrorQuote(orig)); }

}  // namespace

Result<Duration> ParseDurationWithoutDays(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return invalidDuration(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (whole > kLimit / 10) return invalidDuration(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalidDuration(orig);
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // The fraction keeps as many digits as fit; later ones cannot change a
    // nanosecond count and are dropped.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool full = false;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (full) continue;
        if (frac > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return invalidDuration(orig);  // ".s", "-.s"

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
    if (k == 0) return Error("time: missing unit in duration " + ErrorQuote(orig));
    const std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = candidate.ns;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + ErrorQuote(unit_name) + " in duration " + ErrorQuote(orig));
    }

    if (whole > kLimit / unit) return invalidDuration(orig);
    uint64_t value = whole * unit;
    if (frac > 0) {
      // Exact: frac * unit / scale, truncated.
      value += static_cast<uint64_t>(static_cast<Uint128>(frac) * unit / scale);
      if (value > kLimit) return invalidDuration(orig);
    }
    total += value;
    if (total > kLimit) return invalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

Result<Duration> ParseDuration(std::string_view text) {
  if (text.size() > kMaxDurationText) return Error("parsing duration: input string too long");
  if (text.find('d') == std::string_view::npos) return ParseDurationWithoutDays(text);

  // Each number directly before a "d" is replaced by its hour form. The scan
  // state deliberately carries over a replacement and resumes where the "d"
  // stood, so a second day term after one whose hour form is shorter (1.5d2d)
  // takes in the hour text before it and fails.
  std::string s(text);
  bool in_number = false;
  size_t number_start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char ch = s[i];
    if (ch == 'd') {
      Result<double> days = ParseFloat(std::string_view(s).substr(number_start, i - number_start));
      if (!days.ok()) return days.error();
      std::string hours = FormatFloat(*days * 24.0, 'f', -1);
      hours.push_back('h');
      s.replace(number_start, i + 1 - number_start, hours);
      i--;  // i >= 1 here: a "d" at the start has no number and failed above
      continue;
    }
    if (!in_number) number_start = i;
    in_number = isDigit(ch) || ch == '.' || ch == '-' || ch == '+';
  }
  return ParseDurationWithoutDays(s);
}

}  // namespace ferni::lib
