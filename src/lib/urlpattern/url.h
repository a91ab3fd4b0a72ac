// The part of the WHATWG URL parser that URL patterns need: parsing an
// absolute URL or a reference against a base into its components, host
// parsing (domains, IPv4 with its short and hexadecimal forms, IPv6), and the
// per-component canonicalisation that patterns apply to their fixed text.
// Components come out percent-encoded exactly as the URL standard serialises
// them, so a pattern and a URL canonicalised here compare as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::urlpattern {

struct URLRecord {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; IPv6 in brackets
  std::optional<uint16_t> port;     // absent when default for the scheme
  // Serialised path: each segment preceded by "/" ("" for no segments); for
  // an opaque path ("mailto:x"), the path text itself.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// http, https, ws, wss, ftp and file.
bool IsSpecialScheme(std::string_view scheme);
// 80, 443, 21, ... or -1 when the scheme has none.
int DefaultPort(std::string_view scheme);

// Parses input, resolved against base when it is a reference. Nothing on
// failure (a reference without base, a bad host or port, ...).
std::optional<URLRecord> ParseURL(std::string_view input, const URLRecord* base = nullptr);

// Canonicalisation of one piece of a component, as the URL parser would
// write it in that component. The error tells what is wrong.
Result<std::string> CanonicalizeProtocol(std::string_view value);
std::string CanonicalizeUserinfo(std::string_view value);  // username and password
Result<std::string> CanonicalizeHostname(std::string_view value);
// Lower-cased hexadecimal digits, ":", "[" and "]" only.
Result<std::string> CanonicalizeIPv6Hostname(std::string_view value);
// Digits only, at most 65535; "" for the default port of protocol.
Result<std::string> CanonicalizePort(std::string_view value, std::string_view protocol = {});
// A hierarchical path: dot segments resolved, characters escaped; a value
// that does not begin with "/" is treated as the middle of a path.
std::string CanonicalizePathname(std::string_view value);
std::string CanonicalizeOpaquePathname(std::string_view value);
std::string CanonicalizeSearch(std::string_view value);
std::string CanonicalizeHash(std::string_view value);

}  // namespace ferni::lib::urlpattern
