/*
 * Checks the listener from ListenTCP against real loopback sockets and a two-loop runtime.
 * AcceptOn starts one accept on a chosen loop and hands the outcome back to the test thread as a
 * future. The test first drains connections that were queued early, then closes the listener under
 * two waiting accepts, and stops the runtime last.
 */
#include "lib/http/tcp_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/http/test_util.h"

namespace ferni::lib::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

struct Accepted {
  Error err;
  bool on_its_loop = false;  // the socket runs on the loop that accepted it
  std::string remote;
};

// The pointers go in as parameters, which the coroutine frame copies; captures would die with the
// temporary lambda while the accept is still suspended.
std::future<Accepted> AcceptOn(async::Loop& loop, net::Listener& l) {
  return async::SpawnFuture(loop.Executor(), [](net::Listener* l, async::Loop* loop) -> async::Task<Accepted> {
    Result<net::AcceptedConn> c = co_await l->Accept();
    if (!c.ok()) co_return Accepted{c.error()};
    co_return Accepted{{}, &c->socket.get_executor().context() == &loop->IoContext(), net::EndpointString(c->remote)};
  }(&l, &loop));
}

int PortOf(const net::Listener& l) {
  const std::string& a = l.Addr().address;
  return std::stoi(a.substr(a.rfind(':') + 1));
}

TEST(TcpListenerTest, AcceptsOnEachLoopUntilClosed) {
  async::Runtime rt(async::RuntimeOptions{2, 1});
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();

  // Connections queued before anyone accepts are all handed out, each on
  // the loop that took it.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(PortOf(**l)));
    ASSERT_TRUE(clients.back()->Connected());
  }
  // Each get() finishes before the next accept starts, so loops 0, 1 and 0 take one connection
  // apiece.
  for (int i = 0; i < 3; ++i) {
    Accepted a = AcceptOn(rt.LoopAt(i % 2), **l).get();
    ASSERT_FALSE(a.err) << a.err.message();
    EXPECT_TRUE(a.on_its_loop);
    EXPECT_EQ(a.remote.rfind("127.0.0.1:", 0), 0u) << a.remote;
  }

  // With the queue empty, accepts wait on both loops; closing wakes them.
  auto waiting0 = AcceptOn(rt.LoopAt(0), **l);
  auto waiting1 = AcceptOn(rt.LoopAt(1), **l);
  // A timeout here shows the accept is really pending, so Close below has a waiter to wake.
  EXPECT_EQ(waiting0.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE((*l)->Close());
  for (auto* f : {&waiting0, &waiting1}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f->get().err.message(), "accept: use of closed network connection");
  }
  // An accept begun after Close fails with the same message instead of waiting.
  EXPECT_EQ(AcceptOn(rt.LoopAt(0), **l).get().err.message(), "accept: use of closed network connection");
  rt.Stop();
  rt.Join();
}

}  // namespace
}  // namespace ferni::lib::http
