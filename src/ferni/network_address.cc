/*
 * Converts between address text and NetworkAddress values, and answers questions about the result
 * such as its port count or whether it is loopback. Parsing first splits the text into network,
 * host and port strings, then fills in defaults and checks the port range; String() goes the other
 * way through JoinNetworkAddress. Unix and fd networks leave this path early at each stage,
 * because their host is a path or descriptor that may itself contain colons. The functions share
 * no state, though FastAbs depends on the working directory of the process.
 */
#include "ferni/network_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni {

namespace {

// Two five-digit ports and a dash, as in "65535-65535", make 11 characters.
constexpr size_t kMaxPortTextLen = 11;
// Limits how many ports a range holds, not the highest number: 1-65535 has 65535 ports and passes,
// 0-65535 has 65536 and fails.
constexpr unsigned kMaxPortRange = 65535;

Error addrError(std::string_view addr, std::string_view why) {
  return lib::Error(lib::Sprintf("address %s: %s", addr, why));
}

// An IP address in text, IPv6 possibly with a zone ("fe80::1%eth0").
struct ParsedIP {
  int family = 0;  // AF_INET, AF_INET6, or 0 when the text is no IP address
  unsigned char bytes[16] = {};
};

// A colon selects IPv6, anything else is tried as IPv4. On failure family stays 0, which makes
// each predicate below answer false, so callers can pass host names without checking first.
ParsedIP parseIP(std::string_view text) {
  ParsedIP ip;
  if (text.empty() || text.size() > 63) return ip;
  std::string s(text);
  if (s.find(':') != std::string::npos) {
    if (size_t zone = s.find('%'); zone != std::string::npos) {
      // "fe80::1%" names no zone and is rejected.
      if (zone + 1 == s.size()) return ip;
      // inet_pton does not accept a zone, so it is cut off and the bytes hold the bare address.
      s.resize(zone);
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) ip.family = AF_INET6;
  } else if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  }
  return ip;
}

bool isV4Mapped(const ParsedIP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.family == AF_INET6 && std::memcmp(ip.bytes, kPrefix, sizeof kPrefix) == 0;
}

bool isUnspecified(const ParsedIP& ip) {
  static constexpr unsigned char kZero[16] = {};
  // An IPv4 address fills only the first four bytes.
  if (ip.family == AF_INET) return std::memcmp(ip.bytes, kZero, 4) == 0;
  return ip.family == AF_INET6 && std::memcmp(ip.bytes, kZero, 16) == 0;
}

bool isLoopbackIP(const ParsedIP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  if (isV4Mapped(ip)) return ip.bytes[12] == 127;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.family == AF_INET6 && std::memcmp(ip.bytes, kLoopback, 16) == 0;
}

}  // namespace

bool IsUnixNetwork(std::string_view network) { return network.starts_with("unix"); }
bool IsFdNetwork(std::string_view network) { return network.starts_with("fd"); }

Result<SplitAddress> SplitNetworkAddress(std::string_view addr) {
  SplitAddress out;
  std::string_view rest = addr;
  // Only the first slash separates: "unix//run/x.sock" leaves the host "/run/x.sock".
  if (auto cut = lib::Cut(addr, "/"); cut.found) {
    out.network = lib::ToLowerASCII(lib::TrimSpace(cut.before));
    rest = cut.after;
    // Returning before the port split keeps "unix/relative:80" whole, with ":80" as part of the
    // path.
    if (IsUnixNetwork(out.network) || IsFdNetwork(out.network)) {
      out.host = std::string(rest);
      return out;
    }
  }
  Result<lib::net::HostPort> split = lib::net::SplitHostPort(rest);
  if (split.ok()) {
    out.host = std::move(split->host);
    out.port = std::move(split->port);
    return out;
  }
  // No port, or an IPv6 address without brackets: try the text as a host,
  // without the one pair of brackets that may enclose it. A bracket without
  // its partner is malformed, not something to trim away.
  std::string_view bare = rest;
  const bool opens = bare.starts_with('['), closes = bare.ends_with(']');
  if (opens != closes) return addrError(rest, opens ? "missing ']' in address" : "unexpected ']' in address");
  if (opens) bare = bare.substr(1, bare.size() - 2);
  // The added port makes the text splittable and lets the same parser check the host: "::1"
  // becomes "[::1]:0" and comes back as "::1". The "0" is dropped and out.port stays empty, so the
  // caller can still apply its default port.
  Result<lib::net::HostPort> again = lib::net::SplitHostPort(lib::net::JoinHostPort(bare, "0"));
  // Reports both attempts, since either reading may be the one the user meant.
  if (!again.ok()) return Error::Join({split.error(), again.error()});
  out.host = std::move(again->host);
  return out;
}

std::string JoinNetworkAddress(std::string_view network, std::string_view host, std::string_view port) {
  std::string out;
  if (!network.empty()) {
    out += network;
    out.push_back('/');
  }
  // Unix and fd networks ignore the port. A host without a port is written as it stands, without
  // brackets, and with both empty only the "udp/" prefix remains.
  if ((!host.empty() && port.empty()) || IsUnixNetwork(network) || IsFdNetwork(network)) {
    out += host;
  } else if (!port.empty()) {
    out += lib::net::JoinHostPort(host, port);
  }
  return out;
}

Result<NetworkAddress> ParseNetworkAddress(std::string_view addr) {
  return ParseNetworkAddressWithDefaults(addr, "tcp", 0);
}

Result<NetworkAddress> ParseNetworkAddressWithDefaults(std::string_view addr, std::string_view defaultNetwork,
                                                       unsigned defaultPort) {
  Result<SplitAddress> split = SplitNetworkAddress(addr);
  if (!split.ok()) return split.error();
  NetworkAddress na;
  na.Network = split->network.empty() ? std::string(defaultNetwork) : std::move(split->network);
  na.Host = std::move(split->host);
  if (ferni::IsUnixNetwork(na.Network)) {
    // Parsed only to reject a bad mode early. The suffix stays in Host, so String() can reproduce
    // it.
    if (auto perms = SplitUnixSocketPermissionsBits(na.Host); !perms.ok()) return perms.error();
    return na;
  }
  if (ferni::IsFdNetwork(na.Network)) return na;
  const std::string& port = split->port;
  if (port.empty()) {
    na.StartPort = na.EndPort = defaultPort;
    return na;
  }
  if (port.size() > kMaxPortTextLen) return lib::Errorf("invalid port: longer than %d characters", kMaxPortTextLen);
  auto range = lib::Cut(port, "-");
  // The 16-bit limit caps both ends at 65535. Without a dash, range.before is the whole text.
  Result<uint64_t> start = lib::ParseUint(range.before, 10, 16);
  if (!start.ok()) return lib::Errorf("invalid start port: %v", start.error());
  // "80" reuses the start as its end, while "80-" has a dash and fails on the empty end instead of
  // passing as a single port.
  Result<uint64_t> end = range.found ? lib::ParseUint(range.after, 10, 16) : start;
  if (!end.ok()) return lib::Errorf("invalid end port: %v", end.error());
  // Must precede the size check, whose unsigned subtraction would wrap for a reversed range.
  if (*end < *start) return lib::Error("end port must not be less than start port");
  if (*end - *start + 1 > kMaxPortRange) return lib::Errorf("port range exceeds %d ports", kMaxPortRange);
  na.StartPort = static_cast<unsigned>(*start);
  na.EndPort = static_cast<unsigned>(*end);
  return na;
}

std::string NetworkAddress::port() const {
  if (StartPort == EndPort) return std::to_string(StartPort);
  return std::to_string(StartPort) + "-" + std::to_string(EndPort);
}

std::string NetworkAddress::String() const {
  // "tcp" is what ParseNetworkAddress assumes, so leaving it out loses nothing.
  std::string_view network = Network == "tcp" ? std::string_view() : std::string_view(Network);
  return JoinNetworkAddress(network, Host, port());
}

std::string NetworkAddress::JoinHostPort(unsigned offset) const {
  if (IsUnixNetwork() || IsFdNetwork()) return Host;
  return lib::net::JoinHostPort(Host, std::to_string(StartPort + offset));
}

// A reversed range counts as empty instead of wrapping around; 0-0 counts as one port.
unsigned NetworkAddress::PortRangeSize() const { return EndPort < StartPort ? 0 : EndPort - StartPort + 1; }

NetworkAddress NetworkAddress::At(unsigned offset) const {
  NetworkAddress one = *this;
  one.StartPort = one.EndPort = StartPort + offset;
  return one;
}

// An address without a port still yields one element, because its range 0-0 has size 1.
std::vector<NetworkAddress> NetworkAddress::Expand() const {
  std::vector<NetworkAddress> out;
  const unsigned size = PortRangeSize();
  out.reserve(size);
  for (unsigned offset = 0; offset < size; ++offset) out.push_back(At(offset));
  return out;
}

// The qualifier is needed: inside the class the plain name finds this member, which takes no
// argument.
bool NetworkAddress::IsUnixNetwork() const { return ferni::IsUnixNetwork(Network); }
bool NetworkAddress::IsFdNetwork() const { return ferni::IsFdNetwork(Network); }

bool NetworkAddress::isLoopback() const {
  if (IsUnixNetwork() || IsFdNetwork()) return true;
  // Compared exactly and never resolved, so "LOCALHOST" does not match.
  if (Host == "localhost") return true;
  return isLoopbackIP(parseIP(Host));
}

bool NetworkAddress::isWildcardInterface() const {
  if (Host.empty()) return true;
  return isUnspecified(parseIP(Host));
}

std::string FileModeString(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  // Bit 8, the owner's read bit, maps to the first letter and bit 0 to the last: 0640 gives
  // "-rw-r-----". Bits above the nine permissions are ignored.
  for (int bit = 8; bit >= 0; --bit) out.push_back(mode & (1u << bit) ? kLetters[8 - bit] : '-');
  return out;
}

Result<UnixSocketPath> SplitUnixSocketPermissionsBits(std::string_view host) {
  auto cut = lib::Cut(host, "|");
  if (!cut.found) return UnixSocketPath{std::string(host), 0200};
  // Read as octal, so "0660" is mode 0660 and a digit 8 or 9 is a syntax error.
  Result<uint64_t> bits = lib::ParseUint(cut.after, 8, 32);
  if (!bits.ok()) return lib::Errorf("could not parse octal permission bits in %s: %v", host, bits.error());
  const auto mode = static_cast<mode_t>(*bits);
  if ((mode & 0200) == 0) {
    // Skips the leading type character and shows the owner's three letters, "r--" for 0444.
    return lib::Errorf("owner of the socket requires '-w-' (write, octal: '2') permissions at least; got '%s' in %s",
                       FileModeString(mode).substr(1, 3), host);
  }
  return UnixSocketPath{std::string(cut.before), mode};
}

Result<std::string> FastAbs(std::string_view path) {
  // An absolute path needs no working directory, so only relative ones can fail here.
  if (path.starts_with('/')) return lib::CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return lib::SysErrorFromErrno("getwd");
  return lib::PathJoin(std::string_view(buf), path);
}

}  // namespace ferni
