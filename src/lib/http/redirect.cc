/*
 * Answers a request with a redirect. The location is checked before the writer is touched, then
 * the headers are filled in, the status goes out, and a GET also gets the HTML note as its body.
 */
#include "lib/http/redirect.h"

#include <string>

#include "lib/http/header.h"
#include "lib/http/status.h"

namespace ferni::lib::http {

namespace {

// Escapes quotes as well, because the text lands inside a quoted href, which a bare quote would
// end.
void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

async::Task<Error> Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  // A location that could split the header is refused, never sent.
  if (!ValidHeaderFieldValue(location)) co_return Error("http: invalid redirect location");
  Header& h = w.Header();
  h.Set("Location", location);
  // Decided before Content-Type is set below, since that would make Has true.
  const bool note = (r.method == "GET" || r.method == "HEAD") && !h.Has("Content-Type");
  if (!note) co_return co_await w.WriteHeader(code);
  std::string body = "<a href=\"";
  appendHTMLEscaped(body, location);
  body += "\">";
  body += StatusText(code);
  body += "</a>.\n";
  h.Set("Content-Type", "text/html; charset=utf-8");
  // Set before WriteHeader, which sends the header. HEAD gets the same length as GET, but no body.
  h.Set("Content-Length", std::to_string(body.size()));
  if (Error err = co_await w.WriteHeader(code)) co_return err;
  if (r.method == "HEAD") co_return Error();
  co_return co_await w.WriteString(body);
}

}  // namespace ferni::lib::http
