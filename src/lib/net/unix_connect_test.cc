/*
 * Checks ConnectUnixNow against real listeners in the same process, by path and by abstract name,
 * and against addresses it has to turn down. The event loop is never run: the connect completes
 * against the listener's backlog, so the accept can follow it on the same thread.
 */
#include "lib/net/unix_connect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ferni::lib::net {
namespace {

// A listening local socket at address ("@name" for an abstract one).
int listenAt(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  // The extra byte is a path's terminator; an abstract name gives it back below. The count has to
  // agree with the one in ConnectUnixNow, or the abstract names differ and the connect finds no
  // listener.
  socklen_t len = offsetof(sockaddr_un, sun_path) + address.size() + 1;
  if (address[0] == '@') {
    sa.sun_path[0] = '\0';
    --len;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0) std::abort();
  return fd;
}

TEST(ConnectUnixNow, ConnectsToPathsAndAbstractNames) {
  boost::asio::io_context io;
  const std::string path = ::testing::TempDir() + "/connect-" + std::to_string(::getpid()) + ".sock";
  const std::string abstract = "@ferni-connect-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    SCOPED_TRACE(address);
    ::unlink(path.c_str());
    const int listener = listenAt(address);
    ConnPtr conn = ConnectUnixNow(io, address);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->RemoteAddr(), address);
    EXPECT_EQ(conn->LocalAddr(), "");
    // Made non-blocking and close-on-exec from the start.
    EXPECT_NE(::fcntl(conn->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(conn->NativeHandle(), F_GETFD) & FD_CLOEXEC, 0);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::span<const char> bytes[] = {std::span<const char>("ping", 4)};
    Result<std::size_t> n = conn->TryWrite(bytes);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 4u);
    char got[8] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "ping");
    ::close(peer);
    ::close(listener);
  }
  ::unlink(path.c_str());
}

TEST(ConnectUnixNow, LeavesFailuresToTheCaller) {
  boost::asio::io_context io;
  const std::string missing = ::testing::TempDir() + "/missing-" + std::to_string(::getpid()) + ".sock";
  // The missing path fails in connect itself; the empty address and the 200 bytes, more than
  // sun_path's 108 on Linux, are refused before a socket is opened.
  for (const std::string& address : {missing, std::string(), std::string(200, 'x')}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ConnectUnixNow(io, address), nullptr);
  }
}

}  // namespace
}  // namespace ferni::lib::net
