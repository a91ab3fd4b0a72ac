// The local admin server as configurations come and go: real sockets on
// loopback, through the configuration lifecycle.
#include "ferni/admin_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ferni/admin.h"
#include "ferni/admin_route_test_support.h"
#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/test_dirs.h"
#include "lib/base/format.h"
#include "lib/http/test_util.h"
#include "lib/net/test_util.h"

namespace ferni {
namespace {

using lib::http::testing::RawClient;
using lib::http::testing::RawResponse;

// Loading a configuration starts the local admin endpoint, and the endpoint
// outlives configurations by design. For the tests of this program:
// - without an address of its own the endpoint takes the default one, whose
//   fixed port test programs running side by side (or a real server) would
//   compete for: use a port of the system's choosing (the default is read on
//   first use, after this has run);
// - tests expect to start in a process without leftover sockets: stop the
//   admin servers a test leaves running when it ends.
class StopLeftoverAdminServers final : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const std::shared_ptr<AdminServer>& s : {currentLocalAdminServer(), currentRemoteAdminServer()}) {
      if (s && !s->server->ShuttingDown()) (void)testing::RunOnRuntime(stopAdminServer(s));
    }
  }
};
[[maybe_unused]] const bool kAdminEndpointHygiene = [] {
  setenv("FERNI_ADMIN", "localhost:0", 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopLeftoverAdminServers);
  return true;
}();

int freePort() { return lib::net::testing::FreeLoopbackPort(); }

std::optional<RawResponse> request(RawClient& c, int port, std::string_view target, std::string_view host = {}) {
  std::string h = host.empty() ? lib::Sprintf("127.0.0.1:%d", port) : std::string(host);
  if (!c.Send(lib::Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, h))) return std::nullopt;
  return c.ReadResponse();
}

// Whether connections to port are refused within a few seconds.
bool refusedSoon(int port) {
  for (int i = 0; i < 100; i++) {
    if (!RawClient(port).Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class AdminServerTest : public testing::IsolatedDirsTest {
 protected:
  void SetUp() override {
    IsolatedDirsTest::SetUp();
  }
  void TearDown() override {
    IsolatedDirsTest::TearDown();
  }
  static std::string config(int port, std::string_view more = "") {
    return lib::Sprintf(R"({"admin":{"listen":"127.0.0.1:%d"%s}})", port, more);
  }
};

TEST_F(AdminServerTest, ServesTheChecksAndRoutesOnItsSocket) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  std::shared_ptr<AdminServer> s = currentLocalAdminServer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->address, lib::Sprintf("127.0.0.1:%d", port));

  RawClient c(port);
  ASSERT_TRUE(c.Connected());
  std::optional<RawResponse> unknown = request(c, port, "/unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  std::optional<RawResponse> host = request(c, port, "/config/", "evil.example");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 403);
  EXPECT_EQ(host->Get("Content-Type"), "application/json");
  EXPECT_EQ(host->body, "{\"error\":\"host not allowed: evil.example\"}\n");

  std::optional<RawResponse> cfg = request(c, port, "/config/admin/listen");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->status, 200);
  EXPECT_EQ(cfg->body, lib::Sprintf("\"127.0.0.1:%d\"\n", port));
}

TEST_F(AdminServerTest, ReloadsKeepTheirConnectionsAndRetireAServerThatMoved) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  std::shared_ptr<AdminServer> first = currentLocalAdminServer();
  RawClient old_conn(port);
  ASSERT_TRUE(request(old_conn, port, "/unknown"));

  // The same address: the running server takes the new handler, and its
  // open connections carry on under it.
  ASSERT_FALSE(Load(config(port, R"(,"enforce_origin":true)"), false));
  EXPECT_EQ(currentLocalAdminServer(), first);
  std::optional<RawResponse> refused = request(old_conn, port, "/unknown");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);  // the new handler enforces origins

  // Another address: the old port closes once the old server has stopped.
  const int other = freePort();
  ASSERT_FALSE(Load(config(other), false));
  EXPECT_NE(currentLocalAdminServer(), first);
  EXPECT_TRUE(refusedSoon(port));
  RawClient moved(other);
  std::optional<RawResponse> ok = request(moved, other, "/unknown");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);
}

TEST_F(AdminServerTest, RejectedLoadLeavesTheEndpointAsItWas) {
  const int port = freePort();
  const int other = freePort();
  const std::string failing_app = R"("apps":{"admin_api_test":{"fail":true}})";
  const std::string changes[] = {
      lib::Sprintf(R"({"admin":{"listen":"127.0.0.1:%d","origins":["evil.example"]},%s})", port, failing_app),
      lib::Sprintf(R"({"admin":{"listen":"127.0.0.1:%d"},%s})", other, failing_app),
      lib::Sprintf(R"({"admin":{"disabled":true},%s})", failing_app),
  };
  ASSERT_FALSE(Load(config(port), false));
  std::shared_ptr<AdminServer> running = currentLocalAdminServer();
  for (const std::string& change : changes) {
    ASSERT_TRUE(Load(change, false)) << change;
    EXPECT_EQ(currentLocalAdminServer(), running) << change;
    EXPECT_FALSE(RawClient(other).Connected()) << change;
    RawClient c(port);
    std::optional<RawResponse> allowed = request(c, port, "/unknown");
    ASSERT_TRUE(allowed) << change;
    EXPECT_EQ(allowed->status, 404) << change;
    std::optional<RawResponse> foreign = request(c, port, "/unknown", "evil.example");
    ASSERT_TRUE(foreign) << change;
    EXPECT_EQ(foreign->status, 403) << change;
  }
}

// An app that takes its time to start.
class SlowStartApp final : public Module, public App {
 public:
  int start_ms = 0;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<SlowStartApp>("admin_server_test_slow"); }
  Error Start() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(start_ms));
    return {};
  }
  Error Stop() override { return {}; }
};
FERNI_JSON_FIELDS(SlowStartApp, (start_ms, "start_ms", omitempty));
FERNI_REGISTER_MODULE(SlowStartApp);

std::optional<RawResponse> postConfig(RawClient& c, int port, std::string_view doc) {
  if (!c.Send(lib::Sprintf("POST /config/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n%s",
                           port, doc.size(), doc)))
    return std::nullopt;
  return c.ReadResponse();
}

TEST_F(AdminServerTest, TheConnectionThatMadeAChangeGoesOn) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  RawClient c(port);
  const std::string origins = lib::Sprintf(R"(,"origins":["127.0.0.1:%d"])", port);
  std::optional<RawResponse> changed = postConfig(c, port, config(port, origins));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200) << changed->body;
  std::optional<RawResponse> next = request(c, port, "/config/admin/origins");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, lib::Sprintf("[\"127.0.0.1:%d\"]\n", port));
}

TEST_F(AdminServerTest, ASlowChangeThatMovesTheEndpointIsAnswered) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  RawClient c(port, std::chrono::seconds(30));
  // Apps slower to start than an admin server's grace to stop: the server
  // that carries the request is retired only once the change is done.
  const int other = freePort();
  std::optional<RawResponse> moved = postConfig(
      c, port,
      lib::Sprintf(R"({"admin":{"listen":"127.0.0.1:%d"},"apps":{"admin_server_test_slow":{"start_ms":10500}}})",
                   other));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200) << moved->body;
  EXPECT_TRUE(refusedSoon(port));
}

TEST_F(AdminServerTest, BadAddressFailsTheLoadAndKeepsTheRunningServer) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  std::shared_ptr<AdminServer> running = currentLocalAdminServer();

  Error err = Load(R"({"admin":{"listen":"localhost:2019-2020"}})", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "loading new config: starting ferni administration endpoint: must be exactly one listener address; "
            "cannot listen on: localhost:2019-2020");
  EXPECT_EQ(currentLocalAdminServer(), running);
  RawClient c(port);
  std::optional<RawResponse> r = request(c, port, "/unknown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(AdminServerTest, DisablingStopsTheServerAndNoneReplacesIt) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  ASSERT_FALSE(Load(R"({"admin":{"disabled":true}})", false));
  EXPECT_FALSE(currentLocalAdminServer());
  EXPECT_TRUE(refusedSoon(port));
}

TEST_F(AdminServerTest, WithoutAdminSettingsTheDefaultAddressServes) {
  ASSERT_FALSE(Load(R"({"apps":{}})", false));
  std::shared_ptr<AdminServer> s = currentLocalAdminServer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->address, DefaultAdminListen());
  // The configured document keeps no trace of the default it was given.
  std::string doc;
  ASSERT_FALSE(readConfig("/config", &doc));
  EXPECT_EQ(doc, "{\"apps\":{}}\n");
}

TEST_F(AdminServerTest, StoppingAServer) {
  const int port = freePort();
  ASSERT_FALSE(Load(config(port), false));
  std::shared_ptr<AdminServer> s = currentLocalAdminServer();
  Error err = testing::RunOnRuntime(stopAdminServer(s));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(refusedSoon(port));
  EXPECT_EQ(testing::RunOnRuntime(stopAdminServer(nullptr)).message(), "no admin server");
}

}  // namespace
}  // namespace ferni
