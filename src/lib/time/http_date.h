// Dates in HTTP header fields.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/time/time.h"

namespace ferni::lib {

// "Sun, 06 Nov 1994 08:49:37 GMT": the instant in UTC, whatever t's zone.
std::string FormatHTTPDate(const Time& t);
void AppendHTTPDate(std::string& out, const Time& t);

// Reads the three HTTP date forms, tried in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). The result is in UTC; the error is that of
// the last form tried.
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace ferni::lib
