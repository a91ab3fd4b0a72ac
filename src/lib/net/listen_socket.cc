/*
 * Turns network names and address texts into bound sockets, and adopts inherited descriptors.
 * ListenInet and ListenRawIP parse their text and meet in OpenInetSocket, which resolves the host
 * and then creates, configures and binds the socket; ListenUnix takes similar steps for a path. A
 * UniqueFd holds the descriptor until release() on success, so early error returns do not leak it.
 */
#include "lib/net/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/unique_fd.h"
#include "lib/net/host_port.h"
#include "lib/net/socket_options.h"

namespace ferni::lib::net {
namespace {

struct InetAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

void setWildcard(InetAddress& a, int family, uint16_t port) {
  // Clears what was there, because OpenInetSocket calls this again over an IPv6 address when it
  // falls back to IPv4.
  a = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_any;
    a.len = sizeof(sockaddr_in6);
  }
}

// The socket address of host, IPv4 preferred when a name has both; the
// empty host is every interface (both families unless the network names one).
Result<InetAddress> resolveHost(int family, std::string_view host, uint16_t port, int socktype) {
  InetAddress a;
  if (host.empty()) {
    // Family 0 gets the IPv6 wildcard, which also takes IPv4 traffic because OpenInetSocket turns
    // IPV6_V6ONLY off for it.
    setWildcard(a, family == AF_INET ? AF_INET : AF_INET6, port);
    return a;
  }
  // An IP address of the other family than the network asks for.
  if (family != 0) {
    unsigned char ip[16];
    // inet_pton refuses a zone, so it is cut off first: "fe80::1%eth0" on an IPv4 network is still
    // recognised as an IPv6 address and gets the specific error.
    const std::string literal(host.substr(0, host.find('%')));
    const int other = family == AF_INET ? AF_INET6 : AF_INET;
    if (inet_pton(other, literal.c_str(), ip) == 1)
      return Errorf("address %s: non-%s address", host, family == AF_INET ? "IPv4" : "IPv6");
  }
  addrinfo hints{};
  hints.ai_family = family == 0 ? AF_UNSPEC : family;
  // The lookup for a raw socket is not narrowed by type; only the family and address of the result
  // are used.
  hints.ai_socktype = socktype == SOCK_RAW ? 0 : socktype;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    std::string reason = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                         : rc == EAI_SYSTEM                    ? SysErrorFromErrno("lookup").message()
                                                               : ToLowerASCII(gai_strerror(rc));
    return Errorf("lookup %s: %s", host, reason);
  }
  const addrinfo* pick = nullptr;
  // The first pass looks for IPv4 anywhere in the list, whatever order the resolver chose. The
  // second does nothing once pick is set.
  for (const addrinfo* ai = found; ai && !pick; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) pick = ai;
  for (const addrinfo* ai = found; ai && !pick; ai = ai->ai_next)
    if (ai->ai_family == AF_INET6) pick = ai;
  if (pick) {
    // The lookup had no service, so the port is filled in here. The copy must come before
    // freeaddrinfo, since pick points into that list.
    std::memcpy(&a.ss, pick->ai_addr, pick->ai_addrlen);
    a.len = static_cast<socklen_t>(pick->ai_addrlen);
    if (pick->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(port);
  }
  ::freeaddrinfo(found);
  if (!pick) return Errorf("lookup %s: no suitable address", host);
  return a;
}

// The name carries no family digit: a socket opened for "tcp4" is reported as "tcp".
std::string networkName(int family, int socktype) {
  if (family == AF_UNIX) {
    if (socktype == SOCK_DGRAM) return "unixgram";
    if (socktype == SOCK_SEQPACKET) return "unixpacket";
    return "unix";
  }
  if (socktype == SOCK_RAW) return "ip";
  return socktype == SOCK_DGRAM ? "udp" : "tcp";
}

}  // namespace

Error ListenError(std::string_view network, std::string_view address, const Error& cause) {
  return Errorf("listen %s %s: %w", network, address, cause);
}

Error UnknownNetworkError(std::string_view network) { return Errorf("listen %s: unknown network %s", network, network); }

int NetworkFamily(std::string_view network) {
  // The protocol after the colon is dropped so that its digits are not read as a family: "ip:4"
  // gives 0 and "ip6:4" gives AF_INET6.
  std::string_view base = network.substr(0, network.find(':'));
  if (base.ends_with('4')) return AF_INET;
  if (base.ends_with('6')) return AF_INET6;
  return 0;
}

Result<int> OpenInetSocket(std::string_view network, int family, std::string_view address, std::string_view host,
                           uint16_t port, int socktype, int protocol) {
  Result<InetAddress> resolved = resolveHost(family, host, port, socktype);
  if (!resolved.ok()) return ListenError(network, address, resolved.error());
  InetAddress a = std::move(*resolved);
  UniqueFd fd(::socket(a.ss.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  // Only an empty host with no family asked for may fall back. An explicit IPv6 host or network
  // keeps the error rather than listening somewhere else.
  if (fd.get() < 0 && errno == EAFNOSUPPORT && host.empty() && family == 0) {
    // No IPv6 here: every interface means every IPv4 one.
    setWildcard(a, AF_INET, port);
    fd = UniqueFd(::socket(AF_INET, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  }
  if (fd.get() < 0) return ListenError(network, address, SysErrorFromErrno("socket"));
  // Must precede bind. It lets a restarted server take its port again while old connections are
  // still in TIME_WAIT.
  if (socktype == SOCK_STREAM) {
    if (Error err = SetIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return ListenError(network, address, err);
  }
  // Set both ways, before bind, so the result does not depend on the system default. With 1, a
  // separate IPv4 socket can hold the same port.
  if (a.ss.ss_family == AF_INET6 && socktype != SOCK_RAW) {
    if (Error err = SetIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, family == AF_INET6 ? 1 : 0))
      return ListenError(network, address, err);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0)
    return ListenError(network, address, SysErrorFromErrno("bind"));
  if (socktype == SOCK_STREAM && ::listen(fd.get(), kListenBacklog) != 0)
    return ListenError(network, address, SysErrorFromErrno("listen"));
  return fd.release();
}

Result<int> ListenInet(std::string_view network, std::string_view address, int socktype) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return ListenError(network, address, hp.error());
  // The 16-bit limit keeps the later cast lossless. Port 0 makes the kernel choose a free one,
  // which LocalSocketAddress can then report.
  Result<uint64_t> port = ParseUint(hp->port, 10, 16);
  if (!port.ok()) return ListenError(network, address, Errorf("invalid port %q", hp->port));
  return OpenInetSocket(network, NetworkFamily(network), address, hp->host, static_cast<uint16_t>(*port), socktype,
                        socktype == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
}

Result<int> ListenUnix(std::string_view network, std::string_view path, int socktype) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const bool abstract = path.starts_with('@');
  // A file path needs a terminating zero inside sun_path, an abstract name does not. With the 108
  // bytes of Linux that allows 107 for a path and 108 for a name, its '@' included.
  if (path.empty() || path.size() > sizeof un.sun_path - (abstract ? 0 : 1))
    return ListenError(network, path, SysError("bind", "", EINVAL));
  std::memcpy(un.sun_path, path.data(), path.size());
  if (abstract) un.sun_path[0] = '\0';
  // For an abstract name each byte within the length belongs to the name, so counting a trailing
  // zero would bind a different one. "@ab" counts 3 bytes after the offset, the path "/ab" counts
  // 4.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  UniqueFd fd(::socket(AF_UNIX, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ListenError(network, path, SysErrorFromErrno("socket"));
  // A file already at path makes bind fail, so a leftover socket file must be gone before this
  // call.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&un), len) != 0)
    return ListenError(network, path, SysErrorFromErrno("bind"));
  if (socktype != SOCK_DGRAM && ::listen(fd.get(), kListenBacklog) != 0) {
    // The error is built before unlink can overwrite errno. Removing the file bind has just
    // created keeps it from blocking a later attempt.
    Error err = ListenError(network, path, SysErrorFromErrno("listen"));
    if (!abstract) ::unlink(std::string(path).c_str());
    return err;
  }
  return fd.release();
}

Result<int> RawIPProtocol(std::string_view network) {
  auto [base, proto_name, has_proto] = Cut(network, ":");
  if (!has_proto || (base != "ip" && base != "ip4" && base != "ip6") || proto_name.empty())
    return UnknownNetworkError(network);
  // A number is tried first, limited to 8 bits like the protocol field of an IPv4 header; anything
  // else is looked up as a name.
  if (Result<uint64_t> number = ParseUint(proto_name, 10, 8); number.ok()) return static_cast<int>(*number);
  protoent entry;
  protoent* found = nullptr;
  char buf[1024];
  const std::string name(proto_name);
  // An unknown name can show as a null found, so the return value alone is not enough. The entry's
  // strings live in buf, but only the number leaves this function.
  if (::getprotobyname_r(name.c_str(), &entry, buf, sizeof buf, &found) != 0 || !found)
    return UnknownNetworkError(network);
  return found->p_proto;
}

Result<int> ListenRawIP(std::string_view network, std::string_view address) {
  Result<int> protocol = RawIPProtocol(network);
  // Returned as it is, because RawIPProtocol's errors already carry the "listen" prefix.
  if (!protocol.ok()) return protocol.error();
  Result<HostPort> hp = SplitHostPort(address);
  // When address does not split into host and port, the whole text is the host.
  const std::string host = hp.ok() ? hp->host : std::string(address);
  // Without a host or a family in the network, IPv4.
  int family = NetworkFamily(network);
  // Left at 0, the empty host would make resolveHost pick the IPv6 wildcard.
  if (family == 0 && host.empty()) family = AF_INET;
  return OpenInetSocket(network, family, address, host, 0, SOCK_RAW, *protocol);
}

Result<InheritedSocket> DupInheritedSocket(std::string_view key, int number, bool stream) {
  // The original descriptor stays open and remains the caller's. The checks below run on the
  // duplicate.
  UniqueFd fd(::fcntl(number, F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return Errorf("file %s: %w", key, SysErrorFromErrno("dup"));
  int socktype = 0;
  socklen_t len = sizeof socktype;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &socktype, &len) != 0)
    return Errorf("file %s: %w", key, SysErrorFromErrno("getsockopt"));
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Errorf("file %s: %w", key, SysErrorFromErrno("getsockname"));
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6 && ss.ss_family != AF_UNIX)
    return Errorf("file %s: not an IP or unix socket", key);
  if (stream) {
    if (socktype != SOCK_STREAM && socktype != SOCK_SEQPACKET) return Errorf("file %s: not a stream socket", key);
    // The type alone cannot tell a listening socket from a connected one; SO_ACCEPTCONN is nonzero
    // only after listen.
    int listening = 0;
    len = sizeof listening;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
      return Errorf("file %s: socket is not listening", key);
  } else if (socktype != SOCK_DGRAM) {
    return Errorf("file %s: not a datagram socket", key);
  }
  // Duplicates share their status flags, so this makes the inherited descriptor non-blocking too.
  // Doing it last leaves a rejected socket's flags unchanged.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Errorf("file %s: %w", key, SysErrorFromErrno("fcntl"));
  return InheritedSocket{fd.release(), socktype};
}

Result<SocketAddress> LocalSocketAddress(int fd, int socktype) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asking the kernel gives the address actually bound, including a port it chose itself.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysErrorFromErrno("getsockname");
  std::string address = EndpointString(reinterpret_cast<sockaddr*>(&ss), len);
  // Raw IP sockets have no port.
  if (socktype == SOCK_RAW) {
    if (Result<HostPort> hp = SplitHostPort(address); hp.ok()) address = std::move(hp->host);
  }
  return SocketAddress{networkName(ss.ss_family, socktype), std::move(address)};
}

}  // namespace ferni::lib::net
