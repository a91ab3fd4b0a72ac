/*
 * Runs a DeadlineConn over one end of a socket pair while the test holds the other end. A
 * coroutine goes through the cases in order and appends each outcome to one string, which is
 * compared after the event loop has run dry.
 */
#include "lib/net/deadline_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/net/tcp_conn.h"

namespace ferni::lib::net {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineConnTest, ReadsEndAtTheDeadlineAndWorkWithoutOne) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
  // The connection's socket takes over fds[0]; the test itself closes only fds[1].
  DeadlineConn conn(NewTcpConn(TcpConn::Socket(io.get_executor(), proto, fds[0]), "peer"));

  // The coroutine uses the lambda's captures after each suspension, so the lambda is kept in a
  // variable that outlives io.run().
  auto run = [&]() -> async::Task<std::string> {
    char buf[16];
    std::string out;
    // Nothing comes: the read ends at its deadline.
    conn.SetReadDeadline(async::Clock::now() + 30ms);
    Result<std::size_t> n = co_await conn.ReadSome(buf);
    out += n ? "data" : (Is(n.error(), ErrDeadlineExceeded()) ? n.error().message() : "other");
    // A deadline already passed fails at once.
    n = co_await conn.ReadSome(buf);
    out += n ? "|data" : "|" + n.error().message();
    // Cleared, the next read gets what the peer sends.
    conn.SetReadDeadline({});
    // Sent before the read starts, so the bytes are already waiting. It aborts on failure because
    // gtest's ASSERT macros use a plain return, which a coroutine can't contain.
    if (::send(fds[1], "hi", 2, 0) != 2) std::abort();
    n = co_await conn.ReadSome(buf);
    out += n ? "|" + std::string(buf, *n) : "|fail";
    // A write before its deadline passes.
    conn.SetWriteDeadline(async::Clock::now() + 10s);
    Error err = co_await conn.Write(std::span<const char>("ok", 2));
    out += err ? "|" + err.message() : "|wrote";
    co_return out;
  };
  std::future<std::string> f = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  // The first two parts are equal although one read waited and the other never started.
  EXPECT_EQ(f.get(), "read peer: i/o timeout|read peer: i/o timeout|hi|wrote");
  char got[2];
  EXPECT_EQ(::recv(fds[1], got, 2, 0), 2);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ferni::lib::net
