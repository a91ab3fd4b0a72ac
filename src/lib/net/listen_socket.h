// Opening the sockets servers listen on: TCP and UDP sockets bound to a
// resolved host, unix sockets, raw IP sockets, and inherited descriptors.
// Each returns a non-blocking, close-on-exec descriptor the caller owns.
// Errors read as the listen ones of the networks' usual text forms:
// "listen tcp 127.0.0.1:80: bind: address already in use".
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"
#include "lib/net/listener.h"

namespace ferni::lib::net {

// The kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 65535;

// "listen <network> <address>: <cause>"
Error ListenError(std::string_view network, std::string_view address, const Error& cause);
// "listen <network>: unknown network <network>"
Error UnknownNetworkError(std::string_view network);

// The family a network asks for: "tcp4", "udp4", "ip4:..." IPv4 only, their
// "6" twins IPv6 only, 0 for either.
int NetworkFamily(std::string_view network);

// A bound (and for streams listening) TCP, UDP or raw IP socket of family (0
// for either) on host and port. Host names are resolved here, blocking, IPv4
// preferred when a name has both; the empty host is every interface (both
// families unless the network names one). address names the socket in errors.
Result<int> OpenInetSocket(std::string_view network, int family, std::string_view address, std::string_view host,
                           uint16_t port, int socktype, int protocol);
// A TCP (SOCK_STREAM) or UDP (SOCK_DGRAM) socket for "host:port" over
// network ("tcp", "udp6", ...).
Result<int> ListenInet(std::string_view network, std::string_view address, int socktype);
// A unix socket of socktype bound to path ("@name": abstract, no file), and
// listening unless it is a datagram one.
Result<int> ListenUnix(std::string_view network, std::string_view path, int socktype);
// The protocol number of a raw IP network ("ip4:icmp", "ip6:58").
Result<int> RawIPProtocol(std::string_view network);
// A raw IP socket for network ("ip4:icmp") on address (a host, or an
// ignored "host:port"); without a host or a family in the network, IPv4.
Result<int> ListenRawIP(std::string_view network, std::string_view address);

// A duplicate of an inherited descriptor, checked to be an IP or unix socket
// that listens (stream) or takes datagrams (!stream), made non-blocking.
// key names it in errors ("file <key>: not a stream socket").
struct InheritedSocket {
  int fd = -1;
  int socktype = 0;
};
Result<InheritedSocket> DupInheritedSocket(std::string_view key, int number, bool stream);

// The bound address of a socket: network "tcp", "udp", "ip", "unix",
// "unixgram" or "unixpacket" and its text; raw IP sockets have no port.
Result<SocketAddress> LocalSocketAddress(int fd, int socktype);

}  // namespace ferni::lib::net
