/*
 * Converts between Unix seconds and calendar dates, parses timestamps and durations, and finds the
 * UTC offset of a time zone at an instant. All calendar work rests on one pair of day-count
 * conversions that are inverses of each other. ZoneOffset answers UTC names and numeric offsets
 * directly; other names go through a process-wide cache that is filled from the system's TZif
 * files. Within a zone the transition table covers the instants before its last entry, and the
 * rule from the file's footer, if there is one, covers those after it. The cache is the only
 * mutable state shared between calls, and a shared mutex guards it.
 */
#include "lib/cel/timeutil.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace ferni::lib::cel {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Subtracting 399 makes the division round
  // down for negative years, so year -1 falls in era -1 and yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March, come from a linear formula: March gives 2 / 5 = 0,
  // April 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1970-01-01: that date has era 4 and doe 135080, and 4 * 146097 +
  // 135080 = 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reverses daysFromCivil step by step, with the same March-based years and 400-year eras.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March = 0, so 10 and 11 are January and February; the next line moves these two
  // into the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Reads exactly n ASCII digits at pos and fails when the text is too short. After a failure out
// may hold a partial number, so it may be used only when the result is true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Civil CivilFromUnix(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division cuts toward zero, so instants before 1970 need a step down: -1 becomes day -1 at
  // second 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  // Day 0 was a Thursday, number 4 when Sunday is 0. Day -5 gives -1, corrected to 6, a Saturday.
  int64_t wd = (days + 4) % 7;
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  // Counted from zero: January 1 is day 0.
  c.yearday = static_cast<int>(days - daysFromCivil(c.year, 1, 1));
  return c;
}

// Does no checking of its own; hours, minutes and seconds are simply added up, so hour 24 means
// the next midnight. The month must be 1 to 12.
int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

bool TimestampInRange(int64_t seconds) {
  return seconds >= kMinTimestampSeconds && seconds <= kMaxTimestampSeconds;
}
// Both ends are included, and only whole seconds are looked at.
bool DurationInRange(int64_t seconds) { return seconds >= -kMaxDurationSeconds && seconds <= kMaxDurationSeconds; }

// Accepts a date and time in fixed columns, an optional fraction of one to nine digits and a
// mandatory zone, either Z or ±hh:mm. The letters may be lower case. The result is in UTC.
Result<Timestamp> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Error("invalid timestamp \"" + std::string(s.substr(0, 64)) + "\""); };
  int y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least a "Z" make 20. The size test comes first
  // because the single-character tests after it index up to s[16].
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. The table allows February 29, which is settled
  // by the leap year test below, and a leap second of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A tenth digit is an error; nothing is rounded. Each digit adds its place value, so ".25"
      // gives 200000000 + 50000000.
      if (i - start >= 9) return bad();
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // The offset says how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00
    // is 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Timestamp t;
  t.seconds = UnixFromCivil(y, mo, d, h, mi, se) - offset;
  t.nanos = static_cast<int32_t>(nanos);
  // Checked after the offset is applied, since that can push a time near either end out of range.
  if (!TimestampInRange(t.seconds)) return Error("timestamp out of range");
  return t;
}

// Carries whole seconds out of nanos, then makes both parts agree in sign: (2, -500000000) becomes
// (1, 500000000) and (-1, 300000000) becomes (0, -700000000). With zero seconds the nanos keep
// their own sign. out is written only on success.
bool NormalizeDuration(int64_t seconds, int64_t nanos, DurationParts& out) {
  int64_t carry = nanos / 1000000000;
  nanos %= 1000000000;
  if (__builtin_add_overflow(seconds, carry, &seconds)) return false;
  if (seconds > 0 && nanos < 0) {
    --seconds;
    nanos += 1000000000;
  } else if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= 1000000000;
  }
  if (!DurationInRange(seconds)) return false;
  out.seconds = seconds;
  out.nanos = static_cast<int32_t>(nanos);
  return true;
}

// Reads a sequence of numbers with units, such as "1h30m" or "-1.5s". One leading sign applies to
// the whole, and units may come in any order and repeat.
Result<DurationParts> ParseDuration(std::string_view text) {
  auto bad = [&] { return Error("invalid duration \"" + std::string(text.substr(0, 64)) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit, also after a sign.
  if (s == "0") return DurationParts{};
  if (s.empty()) return bad();
  // Total in nanoseconds as 128-bit to keep every step exact.
  __int128 total = 0;
  // One second above the largest duration, in nanoseconds. It also bounds each number digit by
  // digit, so a long run of digits fails early instead of overflowing.
  const __int128 kLimit = static_cast<__int128>(kMaxDurationSeconds + 1) * 1000000000;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kLimit) return bad();
      ++i;
    }
    bool haveWhole = i > 0;
    __int128 fracNum = 0, fracDen = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t fs = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps 18 fraction digits; further ones are read over but no longer counted.
        if (fracDen < static_cast<__int128>(1000000000000000000LL)) {
          fracNum = fracNum * 10 + (s[i] - '0');
          fracDen *= 10;
        }
        ++i;
      }
      // A lone dot is refused, while ".5s" and "1.s" pass.
      if (i == fs && !haveWhole) return bad();
    } else if (!haveWhole) {
      return bad();
    }
    // The unit runs to the next digit or dot, which is how "1h30m" splits into two terms.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    int64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60LL * 1000000000;
    else if (unit == "h") mult = 3600LL * 1000000000;
    else return bad();
    // For "1.5h" this adds 3600 seconds and 5 * 3600 / 10 = 1800 seconds, in nanoseconds. What
    // remains below a nanosecond is cut off.
    total += whole * mult + fracNum * mult / fracDen;
    if (total > kLimit) return bad();
    s.remove_prefix(u);
  }
  // Negated before the split, so division and remainder give both parts the same sign: -1.5s
  // becomes -1 and -500000000.
  if (neg) total = -total;
  DurationParts d;
  d.seconds = static_cast<int64_t>(total / 1000000000);
  d.nanos = static_cast<int32_t>(total % 1000000000);
  if (!DurationInRange(d.seconds)) return bad();
  return d;
}

namespace {

// A zone from the system database: transition instants and the offsets in
// force from each of them.
// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"): the offsets of standard
// and daylight time and the days and local times daylight time starts and
// ends. Zone files give it for the instants after their last transition.
struct TzRule {
  struct Day {
    char kind = 'M';  // 'M' month.week.weekday, 'J' 1..365 without Feb 29, 'D' 0..365
    int month = 0, week = 0, weekday = 0, day = 0;
    int64_t time = 7200;  // local time of day, seconds (may be negative or past 24h)
  };
  int32_t std_offset = 0;  // east of UTC
  bool has_dst = false;
  int32_t dst_offset = 0;
  Day start, end;
};

// offsets[i] holds from transitions[i] until the next entry, so both vectors have equal length,
// and the binary search in ZoneOffset needs the transitions ascending. Zones are shared as const
// once loaded.
struct Zone {
  std::vector<int64_t> transitions;
  std::vector<int32_t> offsets;  // per transition
  int32_t initial = 0;           // before the first transition
  std::optional<TzRule> rule;    // after the last transition
};

// Readers of the TZ rule's parts; each advances i and returns false when the
// text does not fit.
bool tzName(std::string_view s, size_t& i) {
  // The name itself is dropped; only its extent matters. The bracketed form may hold digits and
  // signs, as in "<-03>3", while a plain name needs at least three letters.
  if (i < s.size() && s[i] == '<') {
    size_t e = s.find('>', i);
    if (e == std::string_view::npos) return false;
    i = e + 1;
    return true;
  }
  size_t b = i;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
  return i - b >= 3;
}

// [+-]hh[:mm[:ss]] with hours up to max_hours.
bool tzClock(std::string_view s, size_t& i, int max_hours, int64_t& out) {
  // Missing minutes and seconds count as zero, so "5:30" gives 19800. The sign covers the whole
  // value.
  int sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  int64_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != ':') break;
      ++i;
    }
    size_t b = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - b < 3) v = v * 10 + (s[i++] - '0');
    if (i == b) return false;
    parts[k] = v;
  }
  if (parts[0] > max_hours || parts[1] > 59 || parts[2] > 59) return false;
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

// Reads at most three digits and requires a value in lo..hi; out stays unchanged on failure.
bool tzNumber(std::string_view s, size_t& i, int lo, int hi, int& out) {
  size_t b = i;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - b < 3) v = v * 10 + (s[i++] - '0');
  if (i == b || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Reads one change day in any of its three forms. Without a "/time" part the default of 02:00
// stays in force.
bool tzDay(std::string_view s, size_t& i, TzRule::Day& d) {
  if (i < s.size() && s[i] == 'M') {
    ++i;
    d.kind = 'M';
    if (!tzNumber(s, i, 1, 12, d.month) || i >= s.size() || s[i++] != '.' || !tzNumber(s, i, 1, 5, d.week) ||
        i >= s.size() || s[i++] != '.' || !tzNumber(s, i, 0, 6, d.weekday))
      return false;
  } else if (i < s.size() && s[i] == 'J') {
    ++i;
    d.kind = 'J';
    if (!tzNumber(s, i, 1, 365, d.day)) return false;
  } else {
    d.kind = 'D';
    if (!tzNumber(s, i, 0, 365, d.day)) return false;
  }
  if (i < s.size() && s[i] == '/') {
    ++i;
    if (!tzClock(s, i, 167, d.time)) return false;
  }
  return true;
}

// The whole text must fit, or there is no rule. "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard
// offset of 3600 and a daylight offset of 7200.
std::optional<TzRule> parseTzRule(std::string_view s) {
  TzRule r;
  size_t i = 0;
  int64_t off = 0;
  // POSIX offsets count west of UTC.
  if (!tzName(s, i) || !tzClock(s, i, 24, off)) return std::nullopt;
  r.std_offset = static_cast<int32_t>(-off);
  if (i == s.size()) return r;
  if (!tzName(s, i)) return std::nullopt;
  r.has_dst = true;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset.
  r.dst_offset = r.std_offset + 3600;
  if (i < s.size() && s[i] != ',') {
    if (!tzClock(s, i, 24, off)) return std::nullopt;
    r.dst_offset = static_cast<int32_t>(-off);
  }
  if (i >= s.size() || s[i++] != ',' || !tzDay(s, i, r.start) || i >= s.size() || s[i++] != ',' ||
      !tzDay(s, i, r.end) || i != s.size())
    return std::nullopt;
  return r;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Seconds since the epoch of the rule's day and local time in a year, in
// the local time the rule is written in.
int64_t tzLocalInstant(const TzRule::Day& d, int64_t year) {
  int64_t days;
  if (d.kind == 'J') {
    // The 'J' form leaves February 29 out of its count, so day 60 is March 1 in every year; a leap
    // year needs one more day from there on.
    days = daysFromCivil(year, 1, 1) + d.day - 1 + (leapYear(year) && d.day >= 60 ? 1 : 0);
  } else if (d.kind == 'D') {
    days = daysFromCivil(year, 1, 1) + d.day;
  } else {
    static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int len = kLen[d.month - 1] + (d.month == 2 && leapYear(year) ? 1 : 0);
    int64_t first = daysFromCivil(year, static_cast<unsigned>(d.month), 1);
    int64_t wd = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    // Days from the first of the month to the wanted weekday, plus whole weeks. Week 5 means the
    // last one, and the loop below steps back if it overshoots: for the last Sunday of October
    // 2024, 5 + 28 = 33 becomes 26, October 27.
    int64_t day = (d.weekday - wd + 7) % 7 + 7 * (d.week - 1);
    while (day >= len) day -= 7;
    days = first + day;
  }
  return days * 86400 + d.time;
}

int32_t tzRuleOffset(const TzRule& r, int64_t t) {
  if (!r.has_dst) return r.std_offset;
  int64_t year = CivilFromUnix(t + r.std_offset).year;
  // The start is written in standard time and the end in daylight time, so each is turned into UTC
  // with its own offset. For the CET rule in 2024 both changes fall at 01:00 UTC.
  int64_t start = tzLocalInstant(r.start, year) - r.std_offset;
  int64_t end = tzLocalInstant(r.end, year) - r.dst_offset;
  // Where daylight time spans the new year, start comes after end, and it covers everything
  // outside end..start.
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? r.dst_offset : r.std_offset;
}

// Builds the numbers byte by byte from big-endian data, independent of the host's byte order and
// alignment. The caller must make sure the bytes exist.
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
int64_t be64(const unsigned char* p) { return static_cast<int64_t>((uint64_t(be32(p)) << 32) | be32(p + 4)); }

std::shared_ptr<const Zone> loadZone(std::string_view name) {
  // The name becomes part of a file path, so forms that would lead outside the zoneinfo directory
  // are refused. Null is the answer to every failure in this function.
  if (name.empty() || name.size() > 64 || name.find("..") != std::string_view::npos || name[0] == '/') return nullptr;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
          c == '-' || c == '+'))
      return nullptr;
  std::ifstream f("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  if (!f) return nullptr;
  std::string data;
  // Reads at most 256 KiB; the block size checks below then work with the bytes actually read.
  data.resize(256 * 1024);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(f.gcount()));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  auto header = [&](size_t at, uint32_t c[6]) {
    if (at + 44 > n || std::string_view(data).substr(at, 4) != "TZif") return false;
    for (int i = 0; i < 6; ++i) c[i] = be32(p + at + 20 + 4 * i);
    return true;
  };
  uint32_t c[6];
  if (!header(0, c)) return nullptr;
  auto blockSize = [&](uint32_t* k, size_t tsize) {
    // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    return size_t(k[3]) * tsize + k[3] + size_t(k[4]) * 6 + k[5] + size_t(k[2]) * (tsize + 4) + k[1] + k[0];
  };
  size_t at = 44;
  size_t tsize = 4;
  // From version 2 on, a file repeats its data with 64-bit times after the 32-bit block, so the
  // first block is skipped and the second header read.
  if (data[4] >= '2') {
    at += blockSize(c, 4);
    if (!header(at, c)) return nullptr;
    at += 44;
    tsize = 8;
  }
  // Ensures that the whole block lies within the data before pointers into it are used, and that
  // type 0, read for the initial offset, exists.
  if (at + blockSize(c, tsize) > n || c[4] == 0) return nullptr;
  auto z = std::make_shared<Zone>();
  const unsigned char* times = p + at;
  const unsigned char* idx = times + size_t(c[3]) * tsize;
  const unsigned char* types = idx + c[3];
  auto typeOffset = [&](uint32_t t) { return static_cast<int32_t>(be32(types + 6 * t)); };
  z->initial = typeOffset(0);
  for (uint32_t i = 0; i < c[3]; ++i) {
    // An index beyond the type table would make typeOffset read the wrong bytes.
    if (idx[i] >= c[4]) return nullptr;
    // The cast to int32_t keeps the sign of 32-bit times before 1970.
    z->transitions.push_back(tsize == 8 ? be64(times + 8 * i) : static_cast<int32_t>(be32(times + 4 * i)));
    z->offsets.push_back(typeOffset(idx[i]));
  }
  if (tsize == 8) {
    // The footer: the rule for instants after the last transition.
    size_t f = at + blockSize(c, tsize);
    // The rule stands between two newlines. If it is absent or does not parse, the last
    // transition's offset stays in force.
    if (f < n && data[f] == '\n') {
      size_t e = data.find('\n', f + 1);
      if (e != std::string::npos) z->rule = parseTzRule(std::string_view(data).substr(f + 1, e - f - 1));
    }
  }
  return z;
}

// The file is read without holding a lock, so a slow load does not hold up other lookups. Two
// threads may load the same zone at once; emplace keeps the first entry. Failed names are cached
// as null as well, and entries are not replaced, so later changes to a zone file go unnoticed.
std::shared_ptr<const Zone> zoneNamed(std::string_view name) {
  static std::shared_mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  {
    std::shared_lock lock(mu);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  auto z = loadZone(name);
  std::unique_lock lock(mu);
  // Bounds the cache; once it is full, further names are loaded again at each call.
  if (cache.size() < 1024) cache.emplace(std::string(name), z);
  return z;
}

}  // namespace

// Gives seconds east of UTC, to be added to Unix time to get local time.
Result<int64_t> ZoneOffset(std::string_view zone, int64_t unix_seconds) {
  if (zone == "UTC" || zone == "Z" || zone == "utc" || zone == "GMT") return int64_t{0};
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    std::string_view r = zone.substr(1);
    int h = 0, m = 0;
    bool ok = false;
    if (r.size() == 5 && r[2] == ':') ok = digits(r, 0, 2, h) && digits(r, 3, 2, m);
    else if (r.size() == 4) ok = digits(r, 0, 2, h) && digits(r, 2, 2, m);
    else if (r.size() == 2) ok = digits(r, 0, 2, h);
    else if (r.size() == 1) ok = digits(r, 0, 1, h);
    // The sign applies to the sum, so "-03:30" is -(10800 + 1800) = -12600. Text with a sign that
    // does not fit ends in the error below and is not tried as a zone name.
    if (ok && h <= 23 && m <= 59) return int64_t{(h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1)};
  } else if (auto z = zoneNamed(zone)) {
    // Finds the first transition later than the instant, so an instant exactly on a transition
    // already has the new offset.
    auto it = std::upper_bound(z->transitions.begin(), z->transitions.end(), unix_seconds);
    // Must precede the test for begin: with an empty table begin and end are equal, and the rule
    // has to win over the initial offset.
    if (it == z->transitions.end() && z->rule) return int64_t{tzRuleOffset(*z->rule, unix_seconds)};
    if (it == z->transitions.begin()) return int64_t{z->initial};
    return int64_t{z->offsets[static_cast<size_t>(it - z->transitions.begin()) - 1]};
  }
  return Error("invalid time zone \"" + std::string(zone.substr(0, 64)) + "\"");
}

}  // namespace ferni::lib::cel
