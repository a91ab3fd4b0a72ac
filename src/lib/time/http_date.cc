#include "lib/time/http_date.h"

#include "lib/time/layouts.h"

namespace ferni::lib {

namespace {

void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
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
  out.append(kDays + 3 * weekday, 3);
  out += ", ";
  append2(out, day);
  out.push_back(' ');
  out.append(kMonths + 3 * (month - 1), 3);
  out.push_back(' ');
  append2(out, static_cast<int>(year / 100));
  append2(out, static_cast<int>(year % 100));
  out.push_back(' ');
  append2(out, static_cast<int>(rem / 3600));
  out.push_back(':');
  append2(out, static_cast<int>(rem / 60 % 60));
  out.push_back(':');
  append2(out, static_cast<int>(rem % 60));
  out += " GMT";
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
