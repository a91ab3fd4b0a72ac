/*
 * Cuts hosts, paths, queries, cookies and header fields into the pieces that placeholders answer
 * with, keeping no state between calls. A returned string_view is a slice of the argument or a
 * literal, so it must not outlive the text or header passed in. PlaceholderValue results borrow in
 * the same way when one unchanged slice is the answer, and own a new string when values had to be
 * joined, decoded or lower-cased. The host and port helpers rest on splitHostPortView, and the
 * base-name helpers on pathFile and pathExt.
 */
#include "modules/fernihttp/placeholders_parts.h"

#include <limits>
#include <utility>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/net/ip_prefix.h"

namespace ferni::fernihttp {

// Works from the last colon. For "[::1]" that colon lies inside the brackets, so the "]" is not
// right before it and the text does not split; "[::1]:443" gives "::1" and "443". A bare "::1"
// fails because its host part still holds a colon.
std::optional<HostPortView> splitHostPortView(std::string_view hp) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPortView out;
  size_t brackets_from = 0, close_from = 0;
  if (hp.front() == '[') {
    const size_t end = hp.find(']');
    // "]" must close the host right before the port's colon.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    out.host = hp.substr(1, end - 1);
    brackets_from = 1;
    close_from = end + 1;
  } else {
    out.host = hp.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // The two offsets step over the one bracket pair already accepted, so a bracket found from there
  // on is stray: "a]b:80" and "[::1]:8]" are both refused.
  if (hp.find('[', brackets_from) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', close_from) != std::string_view::npos) return std::nullopt;
  out.port = hp.substr(colon + 1);
  return out;
}

std::string_view hostOrWhole(std::string_view hostport) {
  std::optional<HostPortView> hp = splitHostPortView(hostport);
  return hp ? hp->host : hostport;
}

std::string_view portOf(std::string_view hostport) {
  std::optional<HostPortView> hp = splitHostPortView(hostport);
  return hp ? hp->port : std::string_view();
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate downwards so that the most negative value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests whether v * 10 - d would fall below kMin before computing it. Division rounds toward
    // zero, which makes the bound exact: with v at -922337203685477580 the digit 8 still fits and
    // lands on kMin, while 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // kMin has no positive counterpart, so 9223372036854775808 without a minus sign is an overflow,
  // and negating it would be undefined.
  if (v == kMin) return std::nullopt;
  return -v;
}

PlaceholderValue numberOrText(std::string_view s) {
  if (std::optional<int64_t> n = parseDecimal(s)) return PlaceholderValue(*n);
  return PlaceholderValue::View(s);
}

std::string_view pathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view pathFile(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view pathExt(std::string_view path) {
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';)
    if (path[i] == '.') return path.substr(i);
  return {};
}

std::string_view pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return pathFile(path);
}

// For "/x/c.tar.gz" the base "c.tar.gz" loses ".gz". For "/a.b/" pathExt stops at the trailing
// slash and is empty, so nothing is removed and "a.b" stays whole.
std::string_view pathBaseNoExt(std::string_view path) {
  std::string_view base = pathBase(path);
  std::string_view ext = pathExt(path);
  if (base.ends_with(ext)) base.remove_suffix(ext.size());
  return base;
}

std::string_view pathSegment(std::string_view path, size_t n) {
  if (path.starts_with('/')) path.remove_prefix(1);
  else if (path.empty()) return {};  // no segments at all
  for (;;) {
    const size_t slash = path.find('/');
    // On the last segment slash is npos, and substr then takes the rest. For "/a/b/c" and n = 2
    // the path shrinks to "b/c", then "c".
    if (n == 0) return path.substr(0, slash);
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
    --n;
  }
}

// Drops n labels from the right, then takes what follows the last remaining dot: "A.b.C" with n =
// 2 shrinks to "A" and gives "a". A copy is made just when the label has an upper-case ASCII
// letter.
PlaceholderValue hostLabel(std::string_view host, size_t n) {
  for (;;) {
    const size_t dot = host.rfind('.');
    if (n == 0) {
      std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
      for (char c : label)
        if (c >= 'A' && c <= 'Z') return PlaceholderValue(lib::ToLowerASCII(label));
      return PlaceholderValue::View(label);
    }
    if (dot == std::string_view::npos) return PlaceholderValue::View("");
    host = host.substr(0, dot);
    --n;
  }
}

namespace {

// A query component as text: itself when nothing in it is escaped (no copy),
// else decoded into storage. False when it does not decode.
bool decodeQueryPart(std::string_view raw, std::string& storage, std::string_view& out) {
  if (raw.find_first_of("%+") == std::string_view::npos) {
    out = raw;
    return true;
  }
  lib::Result<std::string> d = lib::http::QueryUnescape(raw);
  if (!d.ok()) return false;
  storage = std::move(*d);
  out = storage;
  return true;
}

}  // namespace

PlaceholderValue queryParam(std::string_view raw, std::string_view name) {
  size_t count = 0;
  std::string_view first;
  std::optional<std::string> joined;
  std::string key_storage, value_storage;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (const size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    lib::CutResult kv = lib::Cut(pair, "=");
    std::string_view key, value;
    if (!decodeQueryPart(kv.before, key_storage, key) || key != name) continue;
    if (!decodeQueryPart(kv.after, value_storage, value)) continue;
    // A value that points into value_storage was decoded, and the next pair may overwrite that
    // buffer, so it must be copied into joined at once. Just a first value that borrows from raw
    // can be kept as a view.
    if (count == 0 && value.data() != value_storage.data()) {
      first = value;
    } else {
      if (!joined) joined.emplace(first);
      // Tests count rather than empty text, so an empty first value keeps its place: "a=&a=1"
      // gives ",1".
      if (count > 0) *joined += ',';
      *joined += value;
    }
    ++count;
  }
  if (joined) return PlaceholderValue(std::move(*joined));
  return PlaceholderValue::View(first);
}

namespace {

bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimCookieSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string_view cookieValue(const lib::http::Header& h, std::string_view name) {
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (f.placeholder || !lib::EqualFold(f.name, "Cookie")) continue;
    std::string_view line = trimCookieSpace(f.value);
    while (!line.empty()) {
      std::string_view part = line;
      if (const size_t semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        line = {};
      }
      part = trimCookieSpace(part);
      if (part.empty()) continue;
      lib::CutResult nv = lib::Cut(part, "=");
      if (!lib::http::ValidHeaderFieldName(nv.before)) continue;
      std::string_view value = nv.after;
      // The size test keeps a lone quote from being treated as a pair; it then fails the byte
      // check below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (unsigned char c : value) valid = valid && validCookieValueByte(c);
      // A cookie with an invalid value does not end the search, so a later one of the same name
      // can still answer.
      if (valid && lib::EqualFold(nv.before, name)) return value;
    }
  }
  return {};
}

PlaceholderValue joinedHeader(const lib::http::Header& h, std::string_view name) {
  const lib::http::Header::Field* first = nullptr;
  std::optional<std::string> joined;
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (f.placeholder || f.name.size() != name.size() || !lib::EqualFold(f.name, name)) continue;
    if (!first) {
      first = &f;
      continue;
    }
    if (!joined) joined.emplace(first->value);
    *joined += ',';
    *joined += f.value;
  }
  if (joined) return PlaceholderValue(std::move(*joined));
  return PlaceholderValue::View(first ? std::string_view(first->value) : std::string_view());
}

std::string remoteHostPrefix(std::string_view host, std::string_view bits) {
  // A zone names an interface, not part of the network.
  std::optional<lib::net::IPAddr> addr = lib::net::IPAddr::Parse(host.substr(0, host.find('%')));
  if (!addr) return std::string(host);
  lib::CutResult v4v6 = lib::Cut(bits, ",");
  // A single number serves both families. With "24,64" an IPv4 address takes 24 and an IPv6
  // address 64.
  std::string_view chosen = addr->Is4() || !v4v6.found ? v4v6.before : v4v6.after;
  std::optional<int64_t> n = parseDecimal(chosen);
  // Bounds the number to 0 through the address's bit length, so "33" fails for IPv4 and the cast
  // to int below cannot lose anything.
  if (!n || *n < 0 || *n > addr->BitLen()) return {};
  return lib::net::IPPrefix(*addr, static_cast<int>(*n)).String();
}

}  // namespace ferni::fernihttp
