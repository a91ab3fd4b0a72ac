// "host:port", "[v6host]:port" and ":port": the text form of a socket
// address's host and port, split and joined the one way everywhere.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::net {

struct HostPort {
  std::string host;  // without brackets; may be empty
  std::string port;  // may be empty ("host:")
};

// Splits at the last colon. A host with colons must be bracketed, and
// brackets appear only around the host: "[::1]:80:90", "a]b:80" and "::1:80"
// are errors ("address X: too many colons in address", ...).
Result<HostPort> SplitHostPort(std::string_view hostport);
// The same split into views of hostport; false (and nothing set) where
// SplitHostPort fails.
bool SplitHostPortView(std::string_view hostport, std::string_view& host, std::string_view& port);
// "host:port", bracketing a host that contains a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);
// The same, appended to out.
void AppendHostPort(std::string& out, std::string_view host, std::string_view port);

}  // namespace ferni::lib::net
