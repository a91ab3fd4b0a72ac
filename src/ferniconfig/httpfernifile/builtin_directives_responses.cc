// The built-in directives that answer a request themselves: redir, respond,
// abort and error.
#include <map>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {

namespace {

// redir and abort build JSON for this module, while respond lets the module read the directive's
// own tokens.
constexpr std::string_view kStaticResponseID = "http.handlers.static_response";

// The settings of a static response that redir and abort build.
struct StaticResponseSettings {
  // Text and not a number, so that a placeholder can stand here.
  std::string status_code;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  bool abort = false;
};
// Fields left at their defaults are omitted, so abort produces {"abort":true} and nothing else.
FERNI_JSON_FIELDS(StaticResponseSettings, (status_code, "status_code", omitempty), (headers, "headers", omitempty),
                  (body, "body", omitempty), (abort, "abort", omitempty));

// The settings travel as JSON, so the module is built from the same form a JSON configuration
// would give it.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> staticResponse(const StaticResponseSettings& settings) {
  Result<std::string> json = lib::json::Marshal(settings);
  if (!json) return json.error();
  return newHandlerModule(kStaticResponseID, *json);
}

// Each input byte is looked at once, so the "&" of an inserted entity is not escaped again: "a&b"
// becomes "a&amp;b". Bytes of multi-byte UTF-8 characters pass unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// For clients that only follow a page.
constexpr std::string_view kRedirectPage =
    "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>Redirecting...</title>\n"
    "\t\t<script>window.location.replace(\"%s\");</script>\n"
    "\t\t<meta http-equiv=\"refresh\" content=\"0; URL='%s'\">\n\t</head>\n"
    "\t<body>Redirecting to <a href=\"%s\">%s</a>...</body>\n</html>\n";

//   redir [<matcher>] <to> [<code>]
// code: permanent, temporary, html, a 3xx status, 401 or a placeholder.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseRedir(Helper& h) {
  h.Next();
  if (!h.NextArg()) return h.ArgErr();
  const std::string to = h.Val();
  std::string code;
  // A missing code stays empty and is treated like "temporary" below.
  if (h.NextArg()) code = h.Val();

  StaticResponseSettings response;
  if (code.empty() || code == "temporary") {
    response.status_code = "302";
  } else if (code == "permanent") {
    response.status_code = "301";
  } else if (code == "html") {
    const std::string safe = htmlEscape(to);
    response.status_code = "200";
    response.headers["Content-Type"] = {"text/html; charset=utf-8"};
    // The page has four places for the target: the script, the refresh tag, the link and its text.
    response.body = lib::Sprintf(kRedirectPage, safe, safe, safe, safe);
    // Returns before the Location header is set, because this answer is a page with status 200.
    return staticResponse(response);
  } else if (code.starts_with('{')) {
    // The value is not known yet, so no range check is possible here.
    response.status_code = code;
  } else {
    Result<int64_t> n = lib::ParseInt(code);
    if (!n) return h.Errf("Not a supported redir code type or not valid integer: '%s'", code);
    // 308 and 401 pass; 299 and 400 are refused.
    if ((*n < 300 || *n > 399) && *n != 401) return h.Errf("Redir code not in the 3xx range or 401: '%v'", *n);
    response.status_code = code;
  }
  response.headers["Location"] = {to};
  return staticResponse(response);
}

//   respond [<matcher>] <status>|<body> [<status>] { body <text>; close }
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseRespond(Helper& h) {
  // The helper is handed on without a call to Next, unlike in redir and abort, which step onto the
  // directive themselves.
  return unmarshalHandlerModule(kStaticResponseID, h);
}

//   abort [<matcher>]
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseAbort(Helper& h) {
  h.Next();
  // The first Next reaches the directive; a second that succeeds means there is something after
  // it, and abort takes no arguments.
  if (h.Next()) return h.ArgErr();
  return staticResponse(StaticResponseSettings{.abort = true});
}

//   error [<matcher>] <status>|<message> [<status>] { message <text> }
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseError(Helper& h) {
  return unmarshalHandlerModule("http.handlers.error", h);
}

}  // namespace

// These parsers return a bare handler and read no matcher, which is why they register as handler
// directives.
FERNI_REGISTER(RegisterHandlerDirective("redir", parseRedir));
FERNI_REGISTER(RegisterHandlerDirective("respond", parseRespond));
FERNI_REGISTER(RegisterHandlerDirective("abort", parseAbort));
FERNI_REGISTER(RegisterHandlerDirective("error", parseError));

}  // namespace ferni::ferniconfig::httpfernifile
