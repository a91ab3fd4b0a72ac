// The server's own template functions and the pieces of them worth testing
// on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/async/asio.h"
#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/template/value.h"
#include "lib/time/time.h"

namespace ferni::fernihttp::templates {

class TemplateContext;

// The 17 functions, each bound to a copy of ctx taken now (import alone to
// ctx itself, which must then outlive the template).
lib::tmpl::FuncMap systemFunctions(TemplateContext& ctx);

// Removes what a failed page must not carry (its length, type, validators,
// coding and range) from a response header.
void dropContentHeaders(lib::http::Header& h);

// Text with tags removed (quoted attribute values may hold ">").
std::string stripHTML(std::string_view s);
// One URL path segment, percent-encoded.
std::string pathEscape(std::string_view s);
// "1.5 kB": SI units, two significant digits.
std::string humanizeBytes(uint64_t n);
// "3 minutes ago", "1 day from now", ...
std::string relativeTime(const lib::Time& then, const lib::Time& now);
// What humanize prints for a format type and its data.
lib::Result<std::string> humanize(std::string_view format_type, std::string_view data, const lib::Time& now);

}  // namespace ferni::fernihttp::templates
