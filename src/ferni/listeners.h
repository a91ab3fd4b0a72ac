// The shared listener pool: every listen through NetworkAddress::Listen takes
// a reference on one socket in a process-wide pool and gets a private
// wrapper. Closing the wrapper ends that caller's use at once (its pending
// and later accepts or reads fail with the fake-closed error) and drops its
// reference; the socket closes only when the last reference goes. So a new
// configuration can take over the sockets of the old one on every reload
// without a moment in which the port is unbound.
//
// The wrappers are awaited from coroutines on event loops; each loop must be
// run by one thread (as the runtime's loops are). A connection is accepted
// onto the loop of the coroutine that awaits Accept, and stays there.
#pragma once

#include <sys/socket.h>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ferni/network_address.h"
#include "ferni/usagepool.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"

namespace ferni {

// A socket's address: the network ("tcp", "udp", "unix", "unixgram",
// "unixpacket", "ip") and the address text ("127.0.0.1:80", "[::]:443",
// "/run/srv.sock", "@abstract").
struct SocketAddress {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
};

using StreamEndpoint = boost::asio::generic::stream_protocol::endpoint;
using DatagramEndpoint = boost::asio::generic::datagram_protocol::endpoint;

// "1.2.3.4:80", "[fe80::1%eth0]:80", a socket path, "@name" for an abstract
// unix socket, "" for an unnamed one.
std::string EndpointString(const sockaddr* sa, std::size_t len);
template <class Endpoint>
std::string EndpointString(const Endpoint& e) {
  return EndpointString(e.data(), e.size());
}

struct AcceptedConn {
  // On the accepting coroutine's loop; TCP connections have TCP_NODELAY set.
  boost::asio::generic::stream_protocol::socket socket;
  StreamEndpoint remote;
};

// A stream listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Cancelling the awaiting task ends the wait.
  virtual lib::async::Task<Result<AcceptedConn>> Accept() = 0;
  virtual const SocketAddress& Addr() const = 0;
  // Ends this listener: its pending and later accepts fail at once.
  virtual Error Close() = 0;
};

struct Datagram {
  std::size_t size = 0;
  DatagramEndpoint from;
};

// A datagram socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // The next datagram, truncated to buf.
  virtual lib::async::Task<Result<Datagram>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual lib::async::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                                         const DatagramEndpoint& to) = 0;
  virtual const SocketAddress& LocalAddr() const = 0;
  // Ends this connection's reading: pending and later reads fail at once.
  virtual Error Close() = 0;
  // The socket under the connection, for protocol layers that do their own
  // I/O on it; -1 when there is none. It stays open while the connection is.
  virtual int NativeHandle() const = 0;
};

// Closes whichever of the two it holds.
Error CloseListened(const Listened& listened);

// The cause of every error of a fake-closed wrapper: "QUIC listener 'closed' 😉".
const Error& ErrFakeClosed();
// "<op> <network> <address>: QUIC listener 'closed' 😉", with ErrFakeClosed
// as its cause, for an operation on a closed wrapper.
Error FakeClosedError(std::string_view op, const SocketAddress& addr);
// "use of closed network connection"
const Error& ErrNetClosing();
// "unix socket is already in use by another process", the cause of
// "cannot reuse socket <path>: ..." when another process listens on a path.
const Error& ErrUnixSocketInUse();

// The process-wide pool of listeners and packet sockets, by "network/address".
UsagePool& ListenerPool();

// Opens a listener for an extra network kind.
using ListenerFunc =
    std::function<Result<Listened>(const lib::async::Ctx& ctx, std::string_view network, std::string_view host,
                                   std::string_view port, unsigned portOffset, const ListenConfig& config)>;
// Makes Listen hand addresses of network (lower case, exact match) to fn.
// The platform's own networks are reserved; registering a network twice
// stops the process. Meant for process start.
void RegisterNetwork(std::string_view network, ListenerFunc fn);

}  // namespace ferni
