// Upstream addresses as users write them (a bare host, host:port, a URL
// with a scheme, a unix socket, a port range, a placeholder), split into
// their parts and rendered as the dial address of the configuration.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::fernihttp::reverseproxy {

struct parsedAddr {
  std::string network;  // "unix", "tcp4", "fd"...; empty for plain TCP
  std::string scheme;   // "http", "https", "h2c", another, or empty
  std::string host;     // IPv6 without brackets; socket path; placeholder text
  std::string port;     // number, "a-b" range, placeholder, or empty
  bool valid = false;

  std::string dialAddr() const;
  // The port is decided per request by placeholders.
  bool replaceablePort() const;
  bool rangedPort() const;
};

lib::Result<parsedAddr> parseUpstreamDialAddress(std::string_view upstreamAddr);

}  // namespace ferni::fernihttp::reverseproxy
