#include "lib/time/http_date.h"

#include <cstring>

#include "lib/time/layouts.h"

namespace ferni::lib {

namespace {

char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* put(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}

}  // namespace

// Written directly rather than through the layout engine: responses carry
// one per file served.
void AppendHTTPDate(std::string& out, const Time& t) {
  const int64_t secs = t.Unix();
  // Years 1 to 9999 only: the layout engine handles the rest.
  constexpr int64_t kYear1 = -62135596800, kYear10000 = 253402300800;
  if (secs < kYear1 || secs >= kYear10000) {
    t.UTC().AppendFormat(out, kHTTPDate);
    return;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (era-based, proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Into a fixed buffer first: one append instead of one per character.
  char buf[29];
  char* p = put(buf, kDays + 3 * weekday, 3);
  p = put(p, ", ", 2);
  p = put2(p, day);
  *p++ = ' ';
  p = put(p, kMonths + 3 * (month - 1), 3);
  *p++ = ' ';
  p = put2(p, static_cast<int>(year / 100));
  p = put2(p, static_cast<int>(year % 100));
  *p++ = ' ';
  p = put2(p, static_cast<int>(rem / 3600));
  *p++ = ':';
  p = put2(p, static_cast<int>(rem / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<int>(rem % 60));
  p = put(p, " GMT", 4);
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string FormatHTTPDate(const Time& t) {
  std::string out;
  out.reserve(kHTTPDate.size());
  AppendHTTPDate(out, t);
  return out;
}

Result<Time> ParseHTTPDate(std::string_view text) {
  Result<Time> t = Time::Parse(kHTTPDate, text);
  if (!t.ok()) t = Time::Parse(kRFC850, text);
  if (!t.ok()) t = Time::Parse(kANSIC, text);
  if (!t.ok()) return t.error();
  return t->UTC();
}

}  // namespace ferni::lib
