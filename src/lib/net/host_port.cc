#include "lib/net/host_port.h"

#include "lib/base/format.h"

namespace ferni::lib::net {
namespace {

Error addrError(std::string_view addr, std::string_view why) { return Error(Sprintf("address %s: %s", addr, why)); }

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// Why hostport does not split (empty when it does, host and port then set).
// One pass notes the colons and brackets; the checks then follow in order.
std::string_view split(std::string_view hostport, std::string_view& host, std::string_view& port) {
  size_t colon = std::string_view::npos, first_close = std::string_view::npos;
  int colons = 0, opens = 0, closes = 0;
  for (size_t i = 0; i < hostport.size(); ++i) {
    switch (hostport[i]) {
      case ':':
        colon = i;
        ++colons;
        break;
      case '[':
        ++opens;
        break;
      case ']':
        if (closes++ == 0) first_close = i;
        break;
      default:
        break;
    }
  }
  // The port starts after the last colon.
  if (colon == std::string_view::npos) return kMissingPort;
  std::string_view h;
  int opens_allowed = 0, closes_allowed = 0;
  if (hostport[0] == '[') {
    // The first ']' must come just before the last ':'.
    const size_t end = first_close;
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hostport.size()) return kMissingPort;
    if (end + 1 != colon) return hostport[end + 1] == ':' ? kTooManyColons : kMissingPort;
    h = hostport.substr(1, end - 1);
    opens_allowed = 1;
    closes_allowed = 1;
  } else {
    h = hostport.substr(0, colon);
    if (colons > 1) return kTooManyColons;
  }
  if (opens > opens_allowed) return "unexpected '[' in address";
  if (closes > closes_allowed) return "unexpected ']' in address";
  host = h;
  port = hostport.substr(colon + 1);
  return {};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  std::string_view host, port;
  if (const std::string_view why = split(hostport, host, port); !why.empty()) return addrError(hostport, why);
  return HostPort{std::string(host), std::string(port)};
}

bool SplitHostPortView(std::string_view hostport, std::string_view& host, std::string_view& port) {
  return split(hostport, host, port).empty();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool brackets = host.find(':') != std::string_view::npos;
  // Exactly the size: a short address stays in the string's own buffer.
  out.reserve(host.size() + port.size() + (brackets ? 3 : 1));
  if (brackets) {
    out.push_back('[');
    out += host;
    out.push_back(']');
  } else {
    out += host;
  }
  out.push_back(':');
  out += port;
  return out;
}

}  // namespace ferni::lib::net
