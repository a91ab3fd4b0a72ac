/*
 * Checks the child's command line and the parts of the pingback that need no child process:
 * opening the listener and judging the bytes received. The handshake cases use a socket pair
 * instead of the listener, so each one controls exactly what arrives.
 */
#include "cmd/cmd_start.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/files.h"

namespace ferni::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(StartTest, ChildArguments) {
  EXPECT_THAT(childArgs("./ferni", "127.0.0.1:5", {}), ElementsAre("./ferni", "run", "--pingback", "127.0.0.1:5"));
  StartFlags all{.config = "c.json", .adapter = "voviridod", .pidfile = "p", .watch = true, .envfiles = {"a", "b"}};
  EXPECT_THAT(childArgs("ferni", "[::1]:5", all),
              ElementsAre("ferni", "run", "--pingback", "[::1]:5", "--config", "c.json", "--envfile", "a", "--envfile",
                          "b", "--adapter", "voviridod", "--watch", "--pidfile", "p"));
}

TEST(StartTest, PingbackHandshake) {
  lib::Result<PingbackListener> listener = listenTCPForPingback();
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_THAT(listener->address, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  ::close(listener->fd);

  // Binary bytes rather than text, and exactly as many as the handler reads.
  const std::string expected(32, '\x07');
  struct Case {
    std::string sent;
    std::string error;
  };
  // The short case prints its two bytes 0x01 and 0xab as hex, "01ab"; the empty one leaves nothing
  // after the colon.
  const Case cases[] = {
      {expected, ""},
      {expected + "more", ""},  // only 32 bytes are read
      {"\x01\xab", "wrong confirmation: 01ab"},
      {"", "wrong confirmation: "},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_FALSE(lib::WriteAll(fds[1], c.sent, "test"));
    ::shutdown(fds[1], SHUT_WR);
    // The handler closes fds[0] itself, so the test closes only fds[1].
    lib::Error err = handlePingbackConn(fds[0], expected);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace ferni::cmd
