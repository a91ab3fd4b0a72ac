#include <optional>
#include <string>

#include "lib/time/civil.h"
#include "lib/time/error_quote.h"
#include "lib/time/layout_chunk.h"
#include "lib/time/local_zone.h"
#include "lib/time/names.h"
#include "lib/time/time.h"

namespace ferni::lib {

namespace {

using namespace time_internal;

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool isCommaOrPeriod(char c) { return c == '.' || c == ','; }

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the literal `prefix` from value; a space in the prefix matches any
// run of spaces (at least one unless the value has ended).
bool skipLiteral(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutSpace(prefix);
      value = cutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when fixed).
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool getNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && isDigitAt(s, i); i++) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// An optionally signed decimal integer that fills all of s.
bool atoiAll(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Case-insensitive match of a name at the start of s.
template <size_t N>
bool lookupName(const std::string_view (&names)[N], std::string_view& s, int& index) {
  for (size_t i = 0; i < N; i++) {
    const std::string_view name = names[i];
    if (s.size() < name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; j++) {
      char a = s[j], b = name[j];
      if (a != b) {
        a = static_cast<char>(a | 0x20);
        b = static_cast<char>(b | 0x20);
        same = a == b && a >= 'a' && a <= 'z';
      }
    }
    if (same) {
      index = static_cast<int>(i);
      s.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// "+h" or "-hh" up to 12 at the start of s: its length, or 0.
size_t signedOffsetLength(std::string_view s) {
  if (s.empty() || (s[0] != '-' && s[0] != '+')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    x = x * 10 + (s[i] - '0');
    if (x > 12) return 0;
    i++;
  }
  return i == 1 ? 0 : i;
}

// Length of a zone abbreviation at the start of s, or 0: three upper-case
// letters, four ending in T (or WITA), five ending in T, ChST, MeST, GMT with
// an optional hour offset, or a bare signed hour offset.
size_t zoneNameLength(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  if (s.starts_with("GMT")) return 3 + signedOffsetLength(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedOffsetLength(s);
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return s[3] == 'T' || s.starts_with("WITA") ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// A fraction of a second written as separator and digits in value[0, n);
// digits past the ninth are ignored.
bool parseNanoseconds(std::string_view value, size_t n, int& ns, const char*& range_error) {
  if (!isCommaOrPeriod(value[0])) return false;
  if (n > 10) n = 10;
  int64_t v = 0;
  if (!atoiAll(value.substr(1, n - 1), v)) return false;
  if (v < 0) {
    range_error = "fractional second";
    return true;
  }
  for (size_t i = n; i < 10; i++) v *= 10;
  ns = static_cast<int>(v);
  return true;
}

// A numeric zone offset in the form elem names: "+hh", "+hhmm", "+hh:mm",
// "+hhmmss" or "+hh:mm:ss" (or with "-").
bool parseZoneOffset(std::string_view& value, LayoutElem elem, int& offset, const char*& range_error) {
  const bool colon = elem == LayoutElem::kISO8601ColonTZ || elem == LayoutElem::kNumColonTZ ||
                     elem == LayoutElem::kISO8601ColonSecondsTZ || elem == LayoutElem::kNumColonSecondsTZ;
  const bool hours_only = elem == LayoutElem::kNumShortTZ || elem == LayoutElem::kISO8601ShortTZ;
  const bool with_seconds = elem == LayoutElem::kISO8601SecondsTZ || elem == LayoutElem::kNumSecondsTZ ||
                            elem == LayoutElem::kISO8601ColonSecondsTZ || elem == LayoutElem::kNumColonSecondsTZ;
  const size_t step = colon ? 3 : 2;
  const size_t len = hours_only ? 3 : 1 + step * (with_seconds ? 2 : 1) + 2;
  if (value.size() < len || (colon && (value[3] != ':' || (with_seconds && value[6] != ':')))) return false;
  const char sign = value[0];
  std::string_view hh = value.substr(1, 2);
  std::string_view mm = hours_only ? std::string_view("00") : value.substr(1 + step, 2);
  std::string_view ss = with_seconds ? value.substr(1 + 2 * step, 2) : std::string_view("00");
  value.remove_prefix(len);
  int h = 0, m = 0, sec = 0;
  const bool digits = getNum(hh, true, h) && getNum(mm, true, m) && getNum(ss, true, sec);
  // Offsets of a full 24 hours or 60 minutes are written by some.
  if (h > 24) range_error = "time zone offset hour";
  if (m > 60) range_error = "time zone offset minute";
  if (sec > 60) range_error = "time zone offset second";
  offset = (h * 60 + m) * 60 + sec;
  if (sign == '-') offset = -offset;
  return digits && (sign == '+' || sign == '-');
}

Error cannotParse(std::string_view layout, std::string_view value, std::string_view layout_elem,
                  std::string_view value_elem) {
  std::string msg = "parsing time ";
  AppendErrorQuote(msg, value);
  msg += " as ";
  AppendErrorQuote(msg, layout);
  msg += ": cannot parse ";
  AppendErrorQuote(msg, value_elem);
  msg += " as ";
  AppendErrorQuote(msg, layout_elem);
  return Error(std::move(msg));
}

Error parseProblem(std::string_view value, std::string_view problem) {
  std::string msg = "parsing time ";
  AppendErrorQuote(msg, value);
  msg += ": ";
  msg += problem;
  return Error(std::move(msg));
}

constexpr int kDaysBefore[] = {0,   31,  59,  90,  120, 151, 181,
                               212, 243, 273, 304, 334, 365};  // non-leap year

}  // namespace

Result<Time> Time::Parse(std::string_view layout, std::string_view value) {
  return parseWith(layout, value, Location::UTC(), Location::Local());
}

Result<Time> Time::ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  return parseWith(layout, value, loc, loc);
}

Result<Time> Time::parseWith(const std::string_view full_layout, const std::string_view full_value,
                             const Location& default_loc, const Location& zone_source) {
  std::string_view layout = full_layout;
  std::string_view value = full_value;
  bool am = false, pm = false;
  int64_t year = 0;
  int month = -1, day = -1, yday = -1;
  int hour = 0, minute = 0, second = 0, nsec = 0;
  bool utc = false;
  std::optional<int> zone_offset;
  std::string_view zone_name;

  for (;;) {
    const LayoutChunk c = NextLayoutChunk(layout);
    if (!skipLiteral(value, c.prefix)) return cannotParse(full_layout, full_value, c.prefix, value);
    if (c.elem == LayoutElem::kNone) {
      if (!value.empty()) return parseProblem(full_value, "extra text: " + ErrorQuote(value));
      break;
    }
    layout = c.suffix;
    const std::string_view hold = value;
    const char* range_error = nullptr;
    bool ok = true;

    switch (c.elem) {
      case LayoutElem::kYear: {
        int64_t y = 0;
        ok = value.size() >= 2 && atoiAll(value.substr(0, 2), y);
        if (!ok) break;
        value.remove_prefix(2);
        year = y >= 69 ? y + 1900 : y + 2000;  // some zones see the epoch in 1969
        break;
      }
      case LayoutElem::kLongYear:
        ok = value.size() >= 4 && isDigitAt(value, 0) && atoiAll(value.substr(0, 4), year);
        if (ok) value.remove_prefix(4);
        break;
      case LayoutElem::kMonth:
        ok = lookupName(kShortMonthNames, value, month);
        month++;
        break;
      case LayoutElem::kLongMonth:
        ok = lookupName(kLongMonthNames, value, month);
        month++;
        break;
      case LayoutElem::kNumMonth:
      case LayoutElem::kZeroMonth:
        ok = getNum(value, c.elem == LayoutElem::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      case LayoutElem::kWeekDay: {  // read for checking only
        int ignored = 0;
        ok = lookupName(kShortDayNames, value, ignored);
        break;
      }
      case LayoutElem::kLongWeekDay: {
        int ignored = 0;
        ok = lookupName(kLongDayNames, value, ignored);
        break;
      }
      case LayoutElem::kDay:
      case LayoutElem::kUnderDay:
      case LayoutElem::kZeroDay:
        if (c.elem == LayoutElem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Any one- or two-digit day; checked against the month at the end.
        ok = getNum(value, c.elem == LayoutElem::kZeroDay, day);
        break;
      case LayoutElem::kUnderYearDay:
      case LayoutElem::kZeroYearDay:
        for (int i = 0; i < 2; i++) {
          if (c.elem == LayoutElem::kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = getNum3(value, c.elem == LayoutElem::kZeroYearDay, yday);
        break;
      case LayoutElem::kHour:
        ok = getNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_error = "hour";
        break;
      case LayoutElem::kHour12:
      case LayoutElem::kZeroHour12:
        ok = getNum(value, c.elem == LayoutElem::kZeroHour12, hour);
        if (hour < 0 || hour > 12) range_error = "hour";
        break;
      case LayoutElem::kMinute:
      case LayoutElem::kZeroMinute:
        ok = getNum(value, c.elem == LayoutElem::kZeroMinute, minute);
        if (minute < 0 || minute >= 60) range_error = "minute";
        break;
      case LayoutElem::kSecond:
      case LayoutElem::kZeroSecond: {
        ok = getNum(value, c.elem == LayoutElem::kZeroSecond, second);
        if (!ok) break;
        if (second < 0 || second >= 60) {
          range_error = "second";
          break;
        }
        // A fraction in the text that the layout does not ask for is read
        // here, unless a fraction element follows at once.
        if (value.size() >= 2 && isCommaOrPeriod(value[0]) && isDigitAt(value, 1)) {
          const LayoutElem next = NextLayoutChunk(layout).elem;
          if (next == LayoutElem::kFracSecond0 || next == LayoutElem::kFracSecond9) break;
          size_t n = 2;
          while (isDigitAt(value, n)) n++;
          ok = parseNanoseconds(value, n, nsec, range_error);
          value.remove_prefix(n);
        }
        break;
      }
      case LayoutElem::kPM:
      case LayoutElem::kpm: {
        const bool upper = c.elem == LayoutElem::kPM;
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (upper ? "PM" : "pm")) pm = true;
        else if (p == (upper ? "AM" : "am")) am = true;
        else ok = false;
        break;
      }
      case LayoutElem::kTZ: {
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        const size_t n = zoneNameLength(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case LayoutElem::kFracSecond0: {
        // Exactly as many digits as the layout has.
        const size_t n = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = parseNanoseconds(value, n, nsec, range_error);
        value.remove_prefix(n);
        break;
      }
      case LayoutElem::kFracSecond9: {
        if (value.size() < 2 || !isCommaOrPeriod(value[0]) || !isDigitAt(value, 1)) break;  // omitted
        // Any number of digits, even more than the layout shows.
        size_t n = 1;
        while (isDigitAt(value, n)) n++;
        ok = parseNanoseconds(value, n, nsec, range_error);
        value.remove_prefix(n);
        break;
      }
      default: {  // numeric zone offsets, with "Z" for UTC in the ISO forms
        if (IsISO8601Zone(c.elem) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        int offset = 0;
        ok = parseZoneOffset(value, c.elem, offset, range_error);
        zone_offset = offset;
        break;
      }
    }
    if (range_error != nullptr) return parseProblem(full_value, std::string(range_error) + " out of range");
    if (!ok) return cannotParse(full_layout, full_value, c.elem_text, hold);
  }

  if (pm && hour < 12) hour += 12;
  else if (am && hour == 12) hour = 0;

  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeapYear(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return parseProblem(full_value, "day-of-year out of range");
    if (m == 0) {
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) m++;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day also given must agree.
    if (month >= 0 && month != m) return parseProblem(full_value, "day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return parseProblem(full_value, "day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysInMonth(month, year)) return parseProblem(full_value, "day out of range");

  if (utc) return Date(year, month, day, hour, minute, second, nsec, Location::UTC());

  if (zone_offset) {
    const int64_t unix_sec = Date(year, month, day, hour, minute, second, 0, Location::UTC()).Unix() - *zone_offset;
    // The default zone, when it has this offset (and name) at that instant.
    const Time in_source = at(unix_sec, nsec, zone_source);
    if (in_source.zone_.offset_ == *zone_offset && (zone_name.empty() || in_source.zone_.name() == zone_name)) {
      return in_source;
    }
    return at(unix_sec, nsec, Location::Fixed(zone_name, *zone_offset));
  }

  if (!zone_name.empty()) {
    const int64_t wall = Date(year, month, day, hour, minute, second, 0, Location::UTC()).Unix();
    // A name the default zone uses around that date gives its offset;
    // the half-year probes find the other side of a daylight saving change.
    constexpr int64_t kHalfYear = 182 * kSecondsPerDay;
    for (const int64_t probe : {wall, wall - kHalfYear, wall + kHalfYear}) {
      const Time in_source = at(probe, 0, zone_source);
      if (in_source.zone_.name() == zone_name) return at(wall - in_source.zone_.offset_, nsec, zone_source);
    }
    // Otherwise a zone of that name; only GMT+h tells its offset.
    int offset = 0;
    int64_t hours = 0;
    if (zone_name.size() > 3 && zone_name.starts_with("GMT") && atoiAll(zone_name.substr(3), hours)) {
      offset = static_cast<int>(hours) * 3600;
    }
    return at(wall - offset, nsec, Location::Fixed(zone_name, offset));
  }

  return Date(year, month, day, hour, minute, second, nsec, default_loc);
}

}  // namespace ferni::lib
