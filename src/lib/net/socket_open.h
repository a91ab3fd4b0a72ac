// Stream sockets made non-blocking and close-on-exec as they are created
// (or accepted).
//
// The loop makes a socket non-blocking with a call of its own before its
// first operation, unless it knows the socket already is; a socket it did
// not create itself it also takes for a possible duplicate, which costs a
// call to leave the loop's interest list when closed. A socket made here
// costs neither: it is created with both flags and known as the loop's own.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

namespace ferni::lib::net {

namespace detail {

// The loop's own flags of a socket (the member is the socket's, reached
// through a pointer taken where it is accessible).
template <class Socket>
struct SocketStateAccess : Socket {
  static auto& of(Socket& s) { return (s.*(&SocketStateAccess::impl_)).get_implementation().state_; }
};

}  // namespace detail

// Gives `socket` (not open yet) the descriptor fd, which the caller made
// non-blocking and close-on-exec and holds no other copy of. With
// user_non_blocking the socket's own synchronous operations do not wait
// either, as after non_blocking(true). On failure fd is left to the caller.
template <class Socket>
boost::system::error_code AssignOwnNonBlocking(Socket& socket, const boost::asio::generic::stream_protocol& protocol,
                                               int fd, bool user_non_blocking) {
  namespace ops = boost::asio::detail::socket_ops;
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return ec;
  auto& state = detail::SocketStateAccess<Socket>::of(socket);
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking |
                                        (user_non_blocking ? ops::user_set_non_blocking : 0)) &
                                       ~ops::possible_dup);
  return {};
}

// Opens `socket` (not open yet) as a stream socket of `family`, as
// socket.open would.
template <class Socket>
boost::system::error_code OpenNonBlocking(Socket& socket, int family, int protocol, bool user_non_blocking) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return {errno, boost::system::system_category()};
  const boost::system::error_code ec =
      AssignOwnNonBlocking(socket, boost::asio::generic::stream_protocol(family, protocol), fd, user_non_blocking);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace ferni::lib::net
