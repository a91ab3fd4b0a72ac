/*
 * Splits and joins address texts. Both split functions rely on one parser that works on views and
 * returns a reason, empty on success; one turns the reason into an Error and copies the parts, the
 * other reduces it to a bool. Joining adds the brackets that splitting removes.
 */
#include "lib/net/host_port.h"

#include "lib/base/format.h"

namespace ferni::lib::net {
namespace {

Error addrError(std::string_view addr, std::string_view why) { return Error(Sprintf("address %s: %s", addr, why)); }

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// Why hostport does not split (empty when it does, host and port then set).
std::string_view split(std::string_view hostport, std::string_view& host, std::string_view& port) {
  // The port starts after the last colon.
  size_t colon = hostport.rfind(':');
  // Past this check hostport holds at least one character, so reading hostport[0] is valid.
  if (colon == std::string_view::npos) return kMissingPort;
  std::string_view h;
  size_t no_open_before = 0, no_close_before = 0;
  if (hostport[0] == '[') {
    // The first ']' must come just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hostport.size()) return kMissingPort;
    // In "[::1]80" the last colon lies inside the brackets and '8' follows ']', so the port is
    // missing. In "[::1]:80:90" a colon follows ']' but isn't the last one, so there are too many.
    if (end + 1 != colon) return hostport[end + 1] == ':' ? kTooManyColons : kMissingPort;
    h = hostport.substr(1, end - 1);
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return kTooManyColons;
  }
  // Both searches run to the end of the text, port included: "[::1]:8]0" fails on its second ']'.
  if (hostport.find('[', no_open_before) != std::string_view::npos) return "unexpected '[' in address";
  if (hostport.find(']', no_close_before) != std::string_view::npos) return "unexpected ']' in address";
  // Set only after every check has passed, so a failed split leaves the caller's views as they
  // were.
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

void AppendHostPort(std::string& out, std::string_view host, std::string_view port) {
  // host is expected without brackets. "::1" and "443" need 3 + 3 + 3 = 9 characters, the last
  // three being two brackets and the colon.
  const bool brackets = host.find(':') != std::string_view::npos;
  // Exactly the size: a short address stays in the string's own buffer.
  out.reserve(out.size() + host.size() + port.size() + (brackets ? 3 : 1));
  if (brackets) {
    out.push_back('[');
    out += host;
    out.push_back(']');
  } else {
    out += host;
  }
  out.push_back(':');
  out += port;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  AppendHostPort(out, host, port);
  return out;
}

}  // namespace ferni::lib::net
