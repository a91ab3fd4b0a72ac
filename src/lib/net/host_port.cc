#include "lib/net/host_port.h"

#include "lib/base/format.h"

namespace ferni::lib::net {
namespace {

Error addrError(std::string_view addr, std::string_view why) { return Error(Sprintf("address %s: %s", addr, why)); }

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port starts after the last colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, kMissingPort);
  std::string_view host;
  size_t no_open_before = 0, no_close_before = 0;
  if (hostport[0] == '[') {
    // The first ']' must come just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != colon) {
      return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', no_open_before) != std::string_view::npos)
    return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', no_close_before) != std::string_view::npos)
    return addrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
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
