/*
 * Runs the net writer against real loopback sockets, with a MemoryWriter in place of standard
 * error. LoopbackListener plays the TCP peer on its own thread and can be destroyed and created
 * again on the same port, which is how a test makes the peer vanish and return. netWriter loads a
 * module from JSON and sets the fallback, which has to happen before OpenWriter, since that call
 * hands the fallback to the connection. A manual clock moves the redial interval along without
 * real waiting.
 */
#include "modules/logging/net_writer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/base/format.h"
#include "lib/log/test_util.h"
#include "lib/time/clock.h"
#include "modules/logging/test_support.h"

namespace ferni::logging {
namespace {

using namespace ferni::logging::testing;
using ::testing::HasSubstr;

// A TCP listener on loopback that keeps what its clients send.
class LoopbackListener {
 public:
  // Port 0 lets the kernel pick a free port, which port() then reports. SO_REUSEADDR allows a
  // second listener on the same port right after the first has gone, while old connections are
  // still winding down.
  explicit LoopbackListener(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses fd_ from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() { stop(); }

  uint16_t port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Waits until `text` has arrived (or a few seconds have passed).
  bool waitFor(std::string_view text) {
    // 300 rounds of 10 ms make about 3 seconds before giving up.
    for (int i = 0; i < 300; i++) {
      if (received().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Closes the listener and every accepted connection.
  void stop() {
    // A second call, such as the destructor's after an explicit stop, returns here; joining the
    // thread twice would throw.
    if (stopped_.exchange(true)) return;
    // Joined before fd_ is closed, because serve may still be polling it.
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    while (!stopped_.load()) {
      // Wakes after 20 ms even without traffic, so that stop is noticed soon.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) fds.push_back({::accept(fd_, nullptr, nullptr), POLLIN, 0});
      // A connection accepted just above still has revents 0, so it is first read after the next
      // poll.
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          data_.append(buf, static_cast<size_t>(n));
        }
      }
    }
    for (size_t i = 1; i < fds.size(); i++) ::close(fds[i].fd);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string data_;
};

// The listener is gone by the time the caller has the number, so a dial to the port finds nobody
// listening.
uint16_t unusedPort() {
  LoopbackListener l;
  return l.port();
}

std::shared_ptr<NetWriter> netWriter(const std::string& json, const std::shared_ptr<lib::log::MemoryWriter>& fallback) {
  auto w = load<NetWriter>("ferni.logging.writers.net", json);
  if (w) w->setFallbackForTest(fallback);
  return w;
}

TEST(NetWriter, ProvisioningAndKeys) {
  auto fallback = std::make_shared<lib::log::MemoryWriter>();
  // The key keeps udp but leaves out tcp, the default network, so an address gives the same key
  // with or without the tcp prefix.
  EXPECT_EQ(netWriter(R"({"address":"udp/127.0.0.1:514"})", fallback)->WriterKey(), "udp/127.0.0.1:514");
  EXPECT_EQ(netWriter(R"({"address":"tcp/127.0.0.1:514"})", fallback)->WriterKey(), "127.0.0.1:514");
  EXPECT_THAT(loadError("ferni.logging.writers.net", R"({"address":"localhost:9000-9001"})").message(),
              HasSubstr("multiple ports not supported"));
  EXPECT_THAT(loadError("ferni.logging.writers.net", R"({"address":"localhost:1","dial_timeout":-1})").message(),
              HasSubstr("timeout cannot be less than 0"));
  EXPECT_THAT(loadError("ferni.logging.writers.net", R"({"address":"{env.FERNI_NETWRITER_UNSET}"})").message(),
              HasSubstr("invalid host in address: evaluated placeholder"));
  EXPECT_THAT(loadError("ferni.logging.writers.net", R"({"address":"localhost:http"})").message(),
              HasSubstr("parsing network address 'localhost:http': "));
}

TEST(NetWriter, WithoutAPeer) {
  auto fallback = std::make_shared<lib::log::MemoryWriter>();
  const uint16_t port = unusedPort();
  // Without soft_start the failed dial comes back from OpenWriter, with network and address in
  // front of the cause.
  auto hard = netWriter(lib::Sprintf(R"({"address":"127.0.0.1:%d"})", port), fallback);
  Result<WriteCloserPtr> failed = hard->OpenWriter();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr(lib::Sprintf("dial tcp 127.0.0.1:%d: ", port)));

  auto soft = netWriter(lib::Sprintf(R"({"address":"127.0.0.1:%d","soft_start":true})", port), fallback);
  Result<WriteCloserPtr> w = soft->OpenWriter();
  ASSERT_TRUE(w);
  EXPECT_THAT(fallback->text(), ::testing::StartsWith("[ERROR] net log writer failed to connect: dial tcp"));
  EXPECT_THAT(fallback->text(),
              ::testing::EndsWith("(will retry connection and print errors here in the meantime)\n"));
  fallback->clear();
  // Reported written: the entry reached the fallback.
  EXPECT_FALSE((*w)->Write("entry\n"));
  EXPECT_EQ(fallback->text(), "entry\n");
  // A writer that never connected closes without error.
  EXPECT_FALSE((*w)->Close());

  // When the fallback fails too, the loss is reported.
  fallback->setFailing(true);
  Result<WriteCloserPtr> w2 = soft->OpenWriter();
  EXPECT_THAT((*w2)->Write("lost\n").message(), HasSubstr("writing to standard error instead: disk full"));
}

TEST(NetWriter, PeerGoesAwayAndComesBack) {
  // Stands still unless advanced, so the 10-second redial interval passes only where the test says
  // so.
  lib::ManualClock clock(lib::Time::Date(2024, 3, 5, 10, 0, 0, 0, lib::Location::UTC()));
  lib::ScopedDefaultClock scoped(clock);
  auto fallback = std::make_shared<lib::log::MemoryWriter>();
  auto listener = std::make_unique<LoopbackListener>();
  const uint16_t port = listener->port();
  auto module = netWriter(lib::Sprintf(R"({"address":"127.0.0.1:%d","dial_timeout":"2s"})", port), fallback);
  Result<WriteCloserPtr> opened = module->OpenWriter();
  ASSERT_TRUE(opened) << opened.error().message();
  WriteCloserPtr w = *opened;

  ASSERT_FALSE(w->Write("one\n"));
  ASSERT_TRUE(listener->waitFor("one\n"));
  // Joins the serving thread and closes its sockets, so nothing listens on the port afterwards.
  listener.reset();

  // The peer is gone: soon a write fails and the entries go to the fallback.
  for (int i = 0; i < 100 && fallback->text().empty(); i++) {
    EXPECT_FALSE(w->Write("lost?\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_THAT(fallback->text(), HasSubstr("lost?\n"));

  listener = std::make_unique<LoopbackListener>(port);
  // Within 10 seconds of the failed redial nothing dials.
  clock.Advance(lib::kSecond * 5);
  ASSERT_FALSE(w->Write("still fallback\n"));
  EXPECT_THAT(fallback->text(), HasSubstr("still fallback\n"));
  // Past them, the next entry redials and is delivered.
  clock.Advance(lib::kSecond * 6);
  // Now 5 + 6 = 11 seconds have passed since the failed redial, more than the interval of 10.
  ASSERT_FALSE(w->Write("two\n"));
  EXPECT_TRUE(listener->waitFor("two\n"));
  EXPECT_THAT(fallback->text(), ::testing::Not(HasSubstr("two\n")));
  ASSERT_FALSE(w->Close());
  // After closing, entries go to the fallback and nothing redials.
  clock.Advance(lib::kSecond * 20);
  // The 20 seconds alone would permit a redial, so it is the closed state that sends this entry to
  // the fallback.
  ASSERT_FALSE(w->Write("after close\n"));
  EXPECT_THAT(fallback->text(), HasSubstr("after close\n"));
}

// Connecting a UDP socket involves no handshake; it only fixes the peer for later sends. The
// receiving socket is bound beforehand, so it queues the datagram and recv can run on the same
// thread after Write.
TEST(NetWriter, Datagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto fallback = std::make_shared<lib::log::MemoryWriter>();
  auto module = netWriter(lib::Sprintf(R"({"address":"udp/127.0.0.1:%d"})", ntohs(a.sin_port)), fallback);
  Result<WriteCloserPtr> w = module->OpenWriter();
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write("datagram\n"));
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // recv returns -1 on failure, which as a size_t would be a huge length; raised to 0 it gives an
  // empty string, and the comparison simply fails.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "datagram\n");
  ::close(fd);
}

}  // namespace
}  // namespace ferni::logging
