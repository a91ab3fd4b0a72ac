// Listening sockets and their connections, as servers see them: a stream
// listener hands out connected sockets on the accepting coroutine's loop, a
// packet connection reads and writes datagrams.
#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"

namespace ferni::lib::net {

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

// A socket bound to its loop's own executor type (listeners accept on the
// runtime's loops, which are io_contexts): servers keep it as it is, with no
// second registration to change its type.
using AcceptedSocket =
    boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol, boost::asio::io_context::executor_type>;

struct AcceptedConn {
  // On the accepting coroutine's loop; TCP connections have TCP_NODELAY set.
  AcceptedSocket socket;
  StreamEndpoint remote;
};

// The io_context whose executor ex is (the loop listeners register accepted
// sockets with); null for any other executor.
inline boost::asio::io_context* IoContextOf(const boost::asio::any_io_executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(boost::asio::prefer(std::declval<Plain>(),
                                                            boost::asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = ex.target<Plain>()) return &plain->context();
  if (const auto* tracked = ex.target<Tracked>()) return &tracked->context();
  return nullptr;
}

// A stream listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, on the awaiting coroutine's loop (which must be an
  // io_context's). Cancelling the awaiting task ends the wait.
  virtual lib::async::Task<lib::Result<AcceptedConn>> Accept() = 0;
  virtual const SocketAddress& Addr() const = 0;
  // Ends this listener: its pending and later accepts fail at once.
  virtual lib::Error Close() = 0;
  // Puts the layers of this listener (and of those it wraps) over a
  // connection it accepted, on the loop that serves the connection. A
  // listener that only passes connections on layers nothing.
  virtual ConnPtr WrapConn(ConnPtr conn) { return conn; }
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
  virtual lib::async::Task<lib::Result<Datagram>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual lib::async::Task<lib::Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                                         const DatagramEndpoint& to) = 0;
  virtual const SocketAddress& LocalAddr() const = 0;
  // Ends this connection's reading: pending and later reads fail at once.
  virtual lib::Error Close() = 0;
  // The socket under the connection, for protocol layers that do their own
  // I/O on it; -1 when there is none. It stays open while the connection is.
  virtual int NativeHandle() const = 0;
};

}  // namespace ferni::lib::net
