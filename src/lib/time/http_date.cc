#include "lib/time/http_date.h"

#include "lib/time/layouts.h"

namespace ferni::lib {

void AppendHTTPDate(std::string& out, const Time& t) { t.UTC().AppendFormat(out, kHTTPDate); }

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
