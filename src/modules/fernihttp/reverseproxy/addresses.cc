/*
 * Turns an upstream address into a parsedAddr and renders that as a dial address. Text with "://"
 * goes through the URL parser, which has strict rules on what may follow the host; anything else
 * is split into network, host and port. Missing ports are then filled in where a default makes
 * sense. The valid flag is set last, so a failed parse never yields a value that dialAddr would
 * render.
 */
#include "modules/fernihttp/reverseproxy/addresses.h"

#include <algorithm>

#include "ferni/network_address.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/net/host_port.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Matches by prefix, so "unix+h2c" counts as a socket too.
bool isUnixOrFd(std::string_view network) { return network.starts_with("unix") || network.starts_with("fd"); }

lib::Result<parsedAddr> parseURLAddress(std::string_view upstreamAddr) {
  if (upstreamAddr.find('{') != std::string_view::npos) {
    return lib::Error(
        "due to parsing difficulties, placeholders are not allowed when an upstream address contains a scheme");
  }
  std::string rangeText;
  lib::Result<lib::http::URL> parsed = lib::http::ParseURL(upstreamAddr);
  if (!parsed) {
    const std::string msg = parsed.error().message();
    // The URL parser rejects a range such as 8000-8010 as an invalid port. Only that kind of error
    // gets a second try; others are returned as they are.
    if (msg.find("invalid port") == std::string::npos || msg.find('-') == std::string::npos) {
      return lib::Errorf("parsing upstream URL: %v", parsed.error());
    }
    const size_t colon = upstreamAddr.rfind(':');
    if (colon == std::string_view::npos) return lib::Errorf("parsing upstream URL: %v", parsed.error());
    const std::string portText(upstreamAddr.substr(colon + 1));
    // A range has exactly one dash, so 80-90-100 is refused here.
    if (std::count(portText.begin(), portText.end(), '-') != 1) {
      return lib::Errorf("parsing upstream URL: parse \"%v\": port range invalid: %v", upstreamAddr, portText);
    }
    // Only the port after the last colon is swapped for a number; the same
    // text elsewhere (in the host, say) stays as it was.
    const std::string probe = std::string(upstreamAddr.substr(0, colon + 1)) + "0";
    parsed = lib::http::ParseURL(probe);
    if (!parsed) return lib::Errorf("parsing upstream URL: %v", parsed.error());
    rangeText = portText;
  }
  const lib::http::URL& u = *parsed;
  parsedAddr out;
  out.port = rangeText.empty() ? std::string(u.Port()) : rangeText;
  if (!u.path.empty() || !u.raw_query.empty() || !u.fragment.empty() || !u.opaque.empty()) {
    return lib::Error("for now, URLs for proxy upstreams only support scheme, host, and port components");
  }
  // These checks come before the defaults are filled in, so they judge the port the user wrote.
  if (u.scheme == "http" && out.port == "443") {
    return lib::Error("upstream address has conflicting scheme (http://) and port (:443, the HTTPS port)");
  }
  if (u.scheme == "https" && out.port == "80") {
    return lib::Error("upstream address has conflicting scheme (https://) and port (:80, the HTTP port)");
  }
  if (u.scheme == "h2c" && out.port == "443") {
    return lib::Error("upstream address has conflicting scheme (h2c://) and port (:443, the HTTPS port)");
  }
  if (out.port.empty()) {
    if (u.scheme == "http" || u.scheme == "h2c") out.port = "80";
    if (u.scheme == "https") out.port = "443";
  }
  out.host = std::string(u.Hostname());
  out.scheme = u.scheme;
  return out;
}

}  // namespace

lib::Result<parsedAddr> parseUpstreamDialAddress(std::string_view upstreamAddr) {
  parsedAddr out;
  if (upstreamAddr.find("://") != std::string_view::npos) {
    lib::Result<parsedAddr> r = parseURLAddress(upstreamAddr);
    if (!r) return r.error();
    out = std::move(*r);
  } else {
    lib::Result<SplitAddress> split = SplitNetworkAddress(upstreamAddr);
    if (split) {
      out.network = split->network;
      out.host = split->host;
      out.port = split->port;
    } else {
      // Text that can't be split is taken whole as the host rather than refused.
      out.host = std::string(upstreamAddr);
    }
    // A placeholder host may bring its own port and a socket has none, so neither gets the
    // default.
    if (out.port.empty() && out.host.find('{') == std::string::npos && !isUnixOrFd(out.network)) out.port = "80";
  }
  // The suffix only selects the protocol, so it moves to the scheme and the network to dial is
  // plain "unix".
  if (toLower(out.network) == "unix+h2c") {
    out.network = "unix";
    out.scheme = "h2c";
  }
  out.valid = true;
  return out;
}

std::string parsedAddr::dialAddr() const {
  if (!valid) return "";
  if (!network.empty()) return JoinNetworkAddress(network, host, port);
  // Comes before the joins below, so "{upstream}" is rendered without a trailing colon.
  if (port.empty() && host.find('{') != std::string::npos) return host;
  // A colon in the host means IPv6, whose brackets were removed in parsing: ::1 with 9000 becomes
  // [::1]:9000.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool parsedAddr::replaceablePort() const {
  return port.find('{') != std::string::npos && port.find('}') != std::string::npos;
}

bool parsedAddr::rangedPort() const { return port.find('-') != std::string::npos; }

}  // namespace ferni::fernihttp::reverseproxy
