// Reads that tell the event loop when they left a TCP socket empty.
//
// The loop tries every read at once before it waits for readiness; after a
// read that emptied the socket that try is a system call wasted. The loop
// skips it when a read reports itself "exhausted", but it cannot tell an
// emptied socket from a short read with the peer's FIN already queued (the
// FIN raises no new readiness, so a skipped try would wait forever). With
// TCP_INQ the kernel says, on each read, how many bytes are left, and counts
// a received FIN as one: a read is exhausted only when that count is zero.
//
// A read into a DrainAwareBuffer does that. Include this header before any
// read into one, so that the loop's read operation for it is the one below.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

#include "lib/net/plain_syscall.h"

namespace ferni::lib::net {

// A read buffer for sockets with TCP_INQ turned on (see EnableDrainHints).
struct DrainAwareBuffer : boost::asio::mutable_buffer {
  DrainAwareBuffer(void* data, std::size_t size) : boost::asio::mutable_buffer(data, size) {}
};

// A "read" into a ReadinessProbe takes nothing: it completes, with no bytes,
// once the socket is readable. Unlike the loop's own readiness wait it does
// not re-arm the socket with the kernel (a system call per wait): it trusts
// the loop's note of whether the socket may hold something. The loop takes a
// socket for empty only after a read that found it so (one noting a drain,
// see above) or one that met the end or an error; after those ends a probe
// would wait for readiness that never comes again. (A reset that came with
// the bytes of a read noting a drain is not counted either: then the wait
// lasts until the connection's deadline, as the next read would.)
struct ReadinessProbe : boost::asio::mutable_buffer {
  ReadinessProbe() : boost::asio::mutable_buffer(&unused, 1) {}
  inline static char unused = 0;  // never written
};

namespace detail {
// Set while a probe is being started: the loop tries it at once then, and
// the probe must look at the socket (otherwise readiness itself woke it).
inline thread_local bool probe_starting = false;

using ReadStatus = boost::asio::detail::reactor_op::status;

// One read of fd into [data, data + size) (size > 0), as the loop's own
// stream read does it, with the kernel's count of what is left: exhausted
// when nothing is, or when the read ended the stream or failed.
inline ReadStatus ReadNotingDrain(int fd, void* data, std::size_t size, int flags, boost::system::error_code& ec,
                                  std::size_t& transferred) {
  using Op = boost::asio::detail::reactor_op;
  for (;;) {
    iovec iov{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = PlainRecvmsg(fd, &msg, flags);
    if (n > 0) {
      ec.assign(0, ec.category());
      transferred = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0 ? Op::done_and_exhausted : Op::done;
      }
      return Op::done;  // no count: the next read tries first, as usual
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      transferred = 0;
      return Op::done_and_exhausted;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Op::not_done;
    ec = boost::system::error_code(err, boost::asio::error::get_system_category());
    transferred = 0;
    return Op::done_and_exhausted;
  }
}

}  // namespace detail
}  // namespace ferni::lib::net

namespace boost::asio::detail {

// The loop's read operation for a DrainAwareBuffer.
template <>
class reactive_socket_recv_op_base<ferni::lib::net::DrainAwareBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const ferni::lib::net::DrainAwareBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {
    (void)state;  // stream sockets only
  }

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    return ferni::lib::net::detail::ReadNotingDrain(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_,
                                                   o->ec_, o->bytes_transferred_);
  }

 private:
  socket_type socket_;
  ferni::lib::net::DrainAwareBuffer buffer_;
  socket_base::message_flags flags_;
};

// The loop's read operation for a ReadinessProbe.
template <>
class reactive_socket_recv_op_base<ferni::lib::net::ReadinessProbe> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type, const ferni::lib::net::ReadinessProbe&,
                               socket_base::message_flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func), socket_(socket) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    o->bytes_transferred_ = 0;
    if (!ferni::lib::net::detail::probe_starting) return done;
    for (;;) {
      char c;
      if (ferni::lib::net::PlainRecv(o->socket_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return done;
      if (errno == EINTR) continue;
      // An error is left for the next read to report, as for any wait.
      return errno == EAGAIN || errno == EWOULDBLOCK ? not_done : done;
    }
  }

 private:
  socket_type socket_;
};

}  // namespace boost::asio::detail
