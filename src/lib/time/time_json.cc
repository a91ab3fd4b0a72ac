/*
 * Converts a Time to and from a quoted RFC 3339 string, using AppendFormat one way and Parse the
 * other.
 */
#include "lib/time/layouts.h"
#include "lib/time/time.h"

namespace ferni::lib {

Error Time::MarshalJSON(std::string& out) const {
  const int64_t year = Year();
  if (year < 0 || year > 9999) return Error("Time.MarshalJSON: year outside of range [0,9999]");
  out.push_back('"');
  AppendFormat(out, kRFC3339Nano);
  out.push_back('"');
  return {};
}

Error Time::UnmarshalJSON(std::string_view raw) {
  // A JSON null leaves the current value as it was, whereas a failed parse below resets it to
  // Time().
  if (raw == "null") return {};
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return Error("Time.UnmarshalJSON: input is not a JSON string");
  }
  Result<Time> t = Parse(kRFC3339, raw.substr(1, raw.size() - 2));
  *this = t.valueOr(Time());
  return t.ok() ? Error() : t.error();
}

}  // namespace ferni::lib
