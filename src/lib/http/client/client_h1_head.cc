/*
 * Turns a request into the bytes of an HTTP/1.1 head. The checks come first, then the framing is
 * settled from the body, its declared length and the trailers, and last the request line and
 * fields are appended to the buffer. The framing goes back to the caller, because the body has to
 * be sent the way the head announced it. Fields that follow from it are written here, and the
 * request's own copies are skipped.
 */
#include "lib/http/client/client_h1_head.h"

#include <array>
#include <charconv>

#include "lib/base/format.h"
#include "lib/http/h1/h1_wire.h"

namespace ferni::lib::http::detail {

using namespace std::string_view_literals;

namespace {

// Bytes a Host field never holds: controls, space, DEL, and what would end
// or split the authority.
constexpr std::array<bool, 256> makeBadHostBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c <= ' '; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\x7f/?#@\\")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kBadHostBytes = makeBadHostBytes();

// Reading the bytes as unsigned keeps the index within 0 to 255; bytes from 0x80 up pass.
bool validHost(std::string_view host) {
  bool bad = false;
  for (unsigned char c : host) bad |= kBadHostBytes[c];  // (no branch per byte)
  return !bad;
}

// Fields the head writes itself, from the request's framing.
bool ownField(std::string_view name) {
  // The length leaves at most one candidate, so a field costs a single comparison.
  switch (name.size()) {
    case 4: return name == "Host";
    case 7: return name == "Trailer";
    case 14: return name == "Content-Length";
    case 17: return name == "Transfer-Encoding";
    default: return false;
  }
}

// Without a body these still announce "Content-Length: 0", while a GET without one sends no length
// at all.
bool methodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

Error AppendRequestHead(std::string& out, const Request& req, const ExchangeOptions& opts, bool keep_alive,
                        H1RequestFraming& framing) {
  const std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  if (!ValidHeaderFieldName(method)) return Errorf("http: invalid method %q", method);
  std::string_view host = req.EffectiveHost();
  if (host.empty()) return Error("http: no Host in request URL");
  if (!validHost(host)) return Errorf("http: invalid Host header %q", std::string(host));
  for (const Header::Field& f : req.header.Fields()) {
    if (f.checked) continue;  // fit for the wire when it was set
    if (!ValidHeaderFieldName(f.name)) return Errorf("http: invalid header field name %q", f.name);
    if (!ValidHeaderFieldValue(f.value)) return Errorf("http: invalid header field value for %q", f.name);
  }
  for (const Header::Field& f : req.trailer.Fields())
    if (!ValidHeaderFieldName(f.name)) return Errorf("http: invalid trailer field name %q", f.name);

  framing = H1RequestFraming();
  // Length 0 alone does not mean an empty body: with any body object other than NoBody() it counts
  // as unknown, and the body goes chunked.
  const bool no_body = req.content_length == 0 && req.body.get() == NoBody().get();
  framing.has_body = !no_body;
  framing.content_length = req.content_length > 0 ? req.content_length : -1;
  // Trailers force chunked even when the length is known, since HTTP/1.1 sends them after the last
  // chunk. A 10-byte body goes with "Content-Length: 10", or chunked once a trailer is set.
  framing.chunked = framing.has_body && (req.content_length <= 0 || !req.trailer.Empty());
  framing.expect_continue = framing.has_body && req.ExpectsContinue();
  framing.close = req.close || !keep_alive;

  // Request line.
  out.append(method);
  out += ' ';
  if (method == "CONNECT") {
    out.append(req.url.host.empty() ? host : std::string_view(req.url.host));
  } else {
    if (opts.absolute_form) {
      out.append(req.url.scheme);
      out += "://"sv;
      out.append(req.url.host);
    }
    req.url.AppendRequestURI(out);  // never empty: "/" at least
  }
  out += " HTTP/1.1\r\nHost: "sv;
  out.append(host);
  out += "\r\n"sv;

  {
    // An upper bound: skipped fields are counted too, so p stays within the space, and finish() is
    // told where the fields really ended.
    std::size_t most = 0;
    for (const Header::Field& f : req.header.Fields()) most += fieldLineSize(f.name, f.value);
    HeadSpace space(out, most);
    char* p = space.begin();
    for (const Header::Field& f : req.header.Fields()) {
      if (f.placeholder || ownField(f.name)) continue;
      p = putFieldLine(p, f.name, f.value);
    }
    space.finish(p);
  }
  if (framing.close && !req.header.HasToken("Connection", "close")) out += "Connection: close\r\n"sv;
  // A caller's own Accept-Encoding stands, and a range is left alone because it would count
  // compressed bytes.
  if (opts.request_gzip && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && method != "HEAD")
    out += "Accept-Encoding: gzip\r\n"sv;
  if (opts.proxy_header) {
    for (const Header::Field& f : opts.proxy_header->Fields())
      if (!f.placeholder) appendFieldLine(out, f.name, f.value);
  }
  if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n"sv;
    if (!req.trailer.Empty()) {
      out += "Trailer: "sv;
      bool first = true;
      for (std::string_view k : req.trailer.Keys()) {
        if (!first) out += ", "sv;
        first = false;
        out.append(k);
      }
      out += "\r\n"sv;
    }
  } else if (framing.has_body || methodExpectsBody(method)) {
    char buf[24];
    // A body that gets here has a length above 0, as the others went chunked, so -1 is never
    // printed. A 64-bit number takes at most 20 characters, so the conversion cannot run out of
    // room.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, framing.has_body ? framing.content_length : 0);
    (void)ec;
    out += "Content-Length: "sv;
    out.append(buf, end);
    out += "\r\n"sv;
  }
  out += "\r\n"sv;
  return {};
}

}  // namespace ferni::lib::http::detail
