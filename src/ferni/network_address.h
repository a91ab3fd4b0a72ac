// Network addresses: the one text form that names a socket wherever the
// server listens or dials, [network "/"] host [":" port ["-" port]], as in
// "udp/[::1]:8443", ":80-89" or "unix//run/srv.sock|0220". For unix and fd
// networks everything after the first "/" is the host: a socket path (with
// an optional "|mode" permission suffix) or an inherited descriptor number.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/net/host_port.h"
#include "lib/net/listener.h"
#include "lib/net/socket_options.h"
#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/time/duration.h"

namespace ferni {

using lib::Error;
using lib::Result;

// Socket settings of a listen.
struct ListenConfig {
  // Applied by each listener to the TCP connections it accepts.
  lib::net::KeepAliveConfig keep_alive;
};

// What a listen opens: a stream listener for stream networks, a packet
// connection for datagram networks.
using Listened = std::variant<std::shared_ptr<lib::net::Listener>, std::shared_ptr<lib::net::PacketConn>>;

// Network classes, by prefix: "unixgram" is a unix network, "fdgram" an fd one.
bool IsUnixNetwork(std::string_view network);
bool IsFdNetwork(std::string_view network);

struct NetworkAddress {
  // Lower case: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix",
  // "unixgram", "unixpacket", raw IP kinds ("ip4:icmp"), "fd" or "fdgram".
  std::string Network;
  // Host name or IP address without brackets; the socket path (with any
  // "|mode" suffix) or the descriptor number for unix and fd networks. Empty
  // means all interfaces.
  std::string Host;
  // Inclusive port range; both 0 without a port and for unix and fd networks.
  unsigned StartPort = 0;
  unsigned EndPort = 0;

  bool operator==(const NetworkAddress&) const = default;

  // Canonical text that parses back to the same address ("tcp" is left out).
  std::string String() const;
  // "host:port" for port StartPort + offset; the host alone for unix and fd.
  std::string JoinHostPort(unsigned offset) const;
  // One address per port of the range, in order.
  std::vector<NetworkAddress> Expand() const;
  // This address with the single port StartPort + offset.
  NetworkAddress At(unsigned offset) const;
  unsigned PortRangeSize() const;
  bool IsUnixNetwork() const;
  bool IsFdNetwork() const;
  // Unix and fd sockets, "localhost" and loopback IP addresses.
  bool isLoopback() const;
  // The empty host and the unspecified IPv4 and IPv6 addresses.
  bool isWildcardInterface() const;
  // "80", or "80-89" for a range.
  std::string port() const;

  // Opens the socket of port StartPort + offset, or shares the one already
  // open in the listener pool. Closing the result releases this caller's
  // share; the socket closes when nobody holds it. Host names are resolved
  // here, blocking.
  Result<Listened> Listen(const lib::async::Ctx& ctx, unsigned portOffset, const ListenConfig& config) const;
  // Listen on every port of the range; on failure, what was opened is closed.
  Result<std::vector<Listened>> ListenAll(const lib::async::Ctx& ctx, const ListenConfig& config) const;
};

// ParseNetworkAddressWithDefaults with network "tcp" and port 0.
Result<NetworkAddress> ParseNetworkAddress(std::string_view addr);
Result<NetworkAddress> ParseNetworkAddressWithDefaults(std::string_view addr, std::string_view defaultNetwork,
                                                       unsigned defaultPort);

struct SplitAddress {
  std::string network;
  std::string host;
  std::string port;  // may be a range "a-b"; empty without a port
};
Result<SplitAddress> SplitNetworkAddress(std::string_view addr);
std::string JoinNetworkAddress(std::string_view network, std::string_view host, std::string_view port);

// The socket path and file mode of a unix address host: "path|0220" gives
// mode 0220; without a suffix the mode is 0200. The owner must be able to
// write.
struct UnixSocketPath {
  std::string path;
  mode_t mode = 0;
};
Result<UnixSocketPath> SplitUnixSocketPermissionsBits(std::string_view host);

// A mode's permissions in letter form: "-rw-r-----".
std::string FileModeString(mode_t mode);

// path made absolute against the working directory, and cleaned.
Result<std::string> FastAbs(std::string_view path);

}  // namespace ferni
