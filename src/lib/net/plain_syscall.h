// Socket reads and writes made straight to the kernel.
//
// The C library's own recv, send and friends are thread cancellation points:
// in a process with threads each call marks the thread cancellable and back
// again, two atomic operations around every read and write. No thread here
// is ever cancelled, so the loops' hot reads and writes go without.
#pragma once

#include <cstddef>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ferni::lib::net {

inline ssize_t PlainRecv(int fd, void* buf, std::size_t len, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}
inline ssize_t PlainRecvmsg(int fd, msghdr* msg, int flags) { return ::syscall(SYS_recvmsg, fd, msg, flags); }
inline ssize_t PlainSend(int fd, const void* buf, std::size_t len, int flags) {
  return ::syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}
inline ssize_t PlainSendmsg(int fd, const msghdr* msg, int flags) { return ::syscall(SYS_sendmsg, fd, msg, flags); }

}  // namespace ferni::lib::net
