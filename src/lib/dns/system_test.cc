/*
 * Checks the server list against a temporary resolv.conf that is filled, rewritten and finally
 * removed, and checks address lookups by running the coroutine on a runtime's loop. The lookups
 * cover a bracketed literal, a literal of the wrong family and localhost, so the machine must map
 * localhost to 127.0.0.1.
 */
#include "lib/dns/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "lib/async/runtime.h"
#include "lib/async/test_util.h"

namespace ferni::lib::dns {
namespace {

TEST(SystemServers, ReadsNameServersOrFallsBackToLocal) {
  char path[] = "/tmp/ferni-resolv-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // SystemServers reads it.
  std::ofstream(path) << "# comment\nsearch example.test\nnameserver 192.0.2.7\nnameserver 2001:db8::53\n";
  std::vector<Server> got = SystemServers(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].network, "udp");
  EXPECT_EQ(got[0].address, "192.0.2.7:53");
  EXPECT_EQ(got[1].address, "[2001:db8::53]:53");

  std::ofstream(path) << "search example.test\n";
  got = SystemServers(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].address, "127.0.0.1:53");
  EXPECT_EQ(got[1].address, "[::1]:53");
  std::remove(path);
  EXPECT_EQ(SystemServers(path).size(), 2u);
}

TEST(LookupIPSystem, LiteralsAndFamilies) {
  async::Runtime rt{async::RuntimeOptions{1, 1}};
  auto lookup = [&](std::string host, IPFamily family) {
    // The inner coroutine holds host and family by reference, so both must live until RunOnLoop
    // returns its result.
    return async::testing::RunOnLoop(rt.LoopAt(0), [&]() -> async::Task<Result<std::vector<IPRecord>>> {
      co_return co_await LookupIPSystem(async::Background(), host, family);
    });
  };
  Result<std::vector<IPRecord>> v6 = lookup("[::1]", IPFamily::kBoth);
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].ip.String(), "::1");
  // A literal of the wrong family fails with kNoData, which IsNotFound must accept too.
  Result<std::vector<IPRecord>> wrong = lookup("127.0.0.1", IPFamily::kIPv6);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsNotFound(wrong.error()));

  // The hosts file answers for localhost, one record per address.
  Result<std::vector<IPRecord>> local = lookup("localhost", IPFamily::kIPv4);
  ASSERT_TRUE(local.ok()) << local.error().message();
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].ip.String(), "127.0.0.1");
}

}  // namespace
}  // namespace ferni::lib::dns
