/*
 * Runs the notification path end to end against a real datagram socket, once on a file path and
 * once on an abstract name, and checks the texts that arrive. Further tests cover refused
 * addresses, an absent listener and the choice of a channel from the environment. FakeNotifySocket
 * binds in its constructor, so a test must build it before installing a channel that sends to it.
 */
#include "ferni/notify/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "lib/base/random.h"

namespace ferni::notify {
namespace {

// A datagram socket standing in for the service manager's, bound to a file
// in a fresh directory or to an abstract name.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    // Bounds receive at five seconds, so a missing datagram fails the test and does not hang it.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The random part keeps parallel runs apart; abstract names have no directory to separate
    // them.
    std::string unique = std::to_string(lib::FastRandUint64());
    if (abstract) {
      name_ = "@ferni-notify-test-" + unique;
    } else {
      char dir_template[] = "/tmp/ferni-notify-XXXXXX";
      dir_ = ::mkdtemp(dir_template);
      name_ = dir_ + "/notify";
    }
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    // name_ keeps its "@" for the sender; just the bound address gets the zero byte that marks it
    // abstract.
    if (abstract) addr.sun_path[0] = '\0';
    // The same length rule as in sendNotification: the bound name and the target must match byte
    // for byte, without trailing zeros.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~FakeNotifySocket() {
    ::close(fd_);
    // Only the path variant left a file and a directory; an abstract name goes away with its
    // socket.
    if (!dir_.empty()) {
      ::unlink(name_.c_str());
      ::rmdir(dir_.c_str());
    }
  }

  const std::string& name() const { return name_; }

  // The next datagram, or "<none>" after the timeout.
  std::string receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  }
  // Whether a datagram is waiting.
  bool pending() {
    char c;
    // MSG_PEEK leaves the datagram queued for receive, and MSG_DONTWAIT answers at once when there
    // is none. One byte of buffer is enough, since only the success of the call counts.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  int fd_ = -1;
  std::string dir_;
  std::string name_;
};

class SystemdNotifyTest : public ::testing::TestWithParam<bool> {
 protected:
  // Also drops a channel that the environment may have supplied on first use, and clears the
  // stopping flag the previous parameter's run left set.
  void SetUp() override { SetGlobalStatus(nullptr); }
  void TearDown() override { SetGlobalStatus(nullptr); }
};

TEST_P(SystemdNotifyTest, ReportsReachTheSocket) {
  FakeNotifySocket sock(GetParam());
  SetGlobalStatus(std::make_shared<SystemdChannel>(sock.name()));
  // Installing sends the last status, start pending after SetUp, which message maps to kReloading.
  EXPECT_EQ(sock.receive(), "STATUS=Loading configuration");

  Reloading();  // the first load: not yet ready, so no RELOADING=1
  EXPECT_EQ(sock.receive(), "STATUS=Loading configuration");
  Ready();
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Running");

  Reloading();
  std::string reloading = sock.receive();
  // The timestamp differs from run to run, so just the parts around it are compared.
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  EXPECT_NE(reloading.find("\nSTATUS=Loading configuration"), std::string::npos) << reloading;

  Error(lib::Error("loading new config: line one\nline two"), 0);
  EXPECT_EQ(sock.receive(), "STATUS=Configuration failed to load: loading new config: line one line two");
  Ready();  // the old configuration runs on; the failure stays visible
  EXPECT_EQ(sock.receive(), "READY=1");

  Error(lib::Error("x"), 5);
  // The code 5 adds the ERRNO line; the earlier failure passed 0 and had none.
  EXPECT_EQ(sock.receive(), "STATUS=Configuration failed to load: x\nERRNO=5");

  EXPECT_FALSE(Stopping());
  EXPECT_EQ(sock.receive(), "STOPPING=1\nSTATUS=Stopping");
  Ready();  // filtered out after stopping
  // Sending is synchronous, so a datagram from Ready would already be queued here and no wait is
  // needed.
  EXPECT_FALSE(sock.pending());
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, SystemdNotifyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(SystemdNotify, BadAddresses) {
  struct Case {
    std::string socket;
    std::string error;
  };
  // The last address is 201 bytes, more than sun_path holds. Errors are compared by prefix, so its
  // expected text can stop before the address.
  const Case cases[] = {
      {"vsock:2:1234", "unsupported notify socket address \"vsock:2:1234\""},
      {"@", "unsupported notify socket address \"@\""},
      {"/" + std::string(200, 'a'), "notify socket address too long: "},
  };
  for (const Case& c : cases) {
    lib::Error err = sendNotification(c.socket, "READY=1");
    ASSERT_TRUE(err) << c.socket;
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
  }
  // nobody listening
  lib::Error err = sendNotification("/nonexistent/ferni/notify", "READY=1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(lib::Is(err, lib::ErrNotExist())) << err.message();
}

TEST(SystemdNotify, ChannelFromEnvironment) {
  const char* saved = std::getenv("NOTIFY_SOCKET");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(SystemdChannelFromEnvironment(), nullptr);
  ::setenv("NOTIFY_SOCKET", "@somewhere", 1);
  EXPECT_NE(SystemdChannelFromEnvironment(), nullptr);
  if (saved) ::setenv("NOTIFY_SOCKET", saved_value.c_str(), 1);
  else ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace ferni::notify
