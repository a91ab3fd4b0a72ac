/*
 * Turns HTTP/3 request fields into a Request, and response headers into lists of wire fields.
 * OnField takes one field at a time and only records a refusal; Finish then returns that status or
 * checks the target and fills the request. Finish moves the collected header and cookies out, so a
 * RequestHead serves a single request. On the way out, AppendFields leaves prefixed trailer names
 * behind and CollectTrailers picks them up.
 */
#include "lib/http/h3/h3_fields.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/decimal.h"
#include "lib/http/response_writer.h"
#include "lib/http/status.h"
#include "lib/http/url.h"

namespace ferni::lib::http::h3 {

namespace {

bool hasTrailerPrefix(std::string_view name) {
  // The strict comparison rejects the bare prefix, so the name CollectTrailers cuts out after it
  // is never empty.
  return name.size() > kTrailerPrefix.size() && name.substr(0, kTrailerPrefix.size()) == kTrailerPrefix;
}

// Fields that describe an HTTP/1 connection; HTTP/3 forbids them.
bool connectionSpecific(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" ||
         name == "Transfer-Encoding" || name == "Upgrade";
}

bool hasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

void RequestHead::OnField(std::string_view name, std::string_view value) {
  // Counted even after a refusal, so a head refused with 400 still becomes 431 once it outgrows
  // the limit. A one-byte name with a 5000-byte value costs 1 + 5000 + 32 = 5033.
  bytes_ += name.size() + value.size() + kFieldOverhead;
  if (bytes_ > max_bytes_) {
    if (!refuse_ || refuse_ == kStatusBadRequest) refuse_ = kStatusRequestHeaderFieldsTooLarge;
    return;
  }
  if (refuse_) return;
  if (!name.empty() && name[0] == ':') {
    // Pseudo-fields come first, once each.
    std::string* slot = name == ":method"      ? &method_
                        : name == ":scheme"    ? &scheme_
                        : name == ":path"      ? &path_
                        : name == ":authority" ? &authority_
                        : name == ":protocol"  ? &protocol_
                                               : nullptr;
    // An empty slot means not seen yet, so empty values have to be refused or a repeated field
    // would slip through.
    if (!slot || regular_seen_ || !slot->empty() || value.empty()) {
      refuse_ = kStatusBadRequest;
      return;
    }
    slot->assign(value);
    return;
  }
  regular_seen_ = true;
  // Case is checked on the raw name, because CanonicalHeaderKey below would hide it.
  if (hasUpper(name) || !ValidHeaderFieldName(name) || !ValidHeaderFieldValue(value)) {
    refuse_ = kStatusBadRequest;
    return;
  }
  // Pseudo-fields have returned by now and don't count, while each piece of a split cookie does.
  if (++fields_ > max_fields_) {
    refuse_ = kStatusRequestHeaderFieldsTooLarge;
    return;
  }
  // Cookies may come split into several fields; handlers see one.
  if (name == "cookie") {
    if (!cookie_.empty()) cookie_ += "; ";
    cookie_.append(value);
    return;
  }
  std::string canon = CanonicalHeaderKey(name);
  if (connectionSpecific(canon)) {
    refuse_ = kStatusBadRequest;
    return;
  }
  header_.AddCanonical(std::move(canon), std::string(value));
}

// A refusal can leave req partly filled: method, host and header are set before the target is
// checked.
int RequestHead::Finish(Request& req) {
  if (refuse_) return refuse_;
  if (method_.empty()) return kStatusBadRequest;
  if (!cookie_.empty()) header_.AddCanonical("Cookie", std::move(cookie_));
  req.method = method_;
  req.host = authority_;
  // :authority wins over Host, which only fills in when the former is absent; the header loses
  // Host either way.
  if (req.host.empty()) req.host.assign(header_.Get("Host"));
  header_.Del("Host");
  req.header = std::move(header_);
  // Plain CONNECT names just an authority. With :protocol it goes on below and needs a scheme and
  // path like other requests.
  if (method_ == "CONNECT" && protocol_.empty()) {
    if (!scheme_.empty() || !path_.empty() || req.host.empty()) return kStatusBadRequest;
    req.url = URL();
    req.url.host = req.host;
    req.request_uri = req.host;
    return 0;
  }
  // No client field can clash with this key, since OnField keeps names starting with a colon out
  // of header_.
  if (!protocol_.empty()) req.header.AddCanonical(":protocol", protocol_);
  if (scheme_.empty() || path_.empty()) return kStatusBadRequest;
  req.request_uri = path_;
  if (path_ == "*") {
    if (method_ != "OPTIONS") return kStatusBadRequest;
    req.url = URL();
    req.url.path = "*";
  } else if (ParseRequestURIInto(path_, req.url)) {
    return kStatusBadRequest;
  }
  std::string_view declared = req.header.Get("Content-Length");
  // Stays -1 when no length was declared, which keeps that apart from a declared 0.
  int64_t length = -1;
  if (!declared.empty() && !ParseDecimal(declared, length)) return kStatusBadRequest;
  req.content_length = length;
  return 0;
}

void AppendFields(const Header& h, std::vector<std::pair<std::string, std::string>>& out, bool drop_length) {
  for (const Header::Field& f : h.Fields()) {
    if (f.placeholder || connectionSpecific(f.name) || hasTrailerPrefix(f.name)) continue;
    if (drop_length && f.name == "Content-Length") continue;
    // An invalid field is dropped alone; the rest of the response still goes out.
    if (!ValidHeaderFieldName(f.name) || !ValidHeaderFieldValue(f.value)) continue;
    out.emplace_back(ToLowerASCII(f.name), f.value);
  }
}

void CollectTrailers(const Header& h, std::vector<std::pair<std::string, std::string>>& out) {
  for (std::string_view declared : h.Values("Trailer"))
    for (std::string_view name : SplitList(declared)) {
      // Listed names may come in any case, while connectionSpecific compares canonical spellings.
      std::string canon = CanonicalHeaderKey(name);
      if (connectionSpecific(canon) || !ValidHeaderFieldName(canon)) continue;
      for (std::string_view v : h.Values(canon))
        if (ValidHeaderFieldValue(v)) out.emplace_back(ToLowerASCII(canon), std::string(v));
    }
  for (const Header::Field& f : h.Fields()) {
    if (f.placeholder || !hasTrailerPrefix(f.name)) continue;
    std::string_view name = std::string_view(f.name).substr(kTrailerPrefix.size());
    if (connectionSpecific(CanonicalHeaderKey(name)) || !ValidHeaderFieldName(name) || !ValidHeaderFieldValue(f.value))
      continue;
    out.emplace_back(ToLowerASCII(name), f.value);
  }
}

std::string AltSvcValue(const std::vector<int>& ports) {
  std::string out;
  for (int p : ports) {
    // The comma goes before every entry but the first, so an empty port list gives an empty
    // string.
    if (!out.empty()) out += ',';
    out += Sprintf("h3=\":%d\"; ma=2592000", p);
  }
  return out;
}

}  // namespace ferni::lib::http::h3
