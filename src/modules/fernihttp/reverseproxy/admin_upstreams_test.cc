// The upstreams admin route and the health gauge.
#include "modules/fernihttp/reverseproxy/admin_upstreams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ferni/admin_route_test_support.h"
#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/metrics/registry.h"
#include "modules/fernihttp/reverseproxy/health_metric.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/reverseproxy/upstreams.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using ferni::testing::MakeRequest;
using ferni::testing::RecordingWriter;
using ferni::testing::RunOnRuntime;
using ferni::testing::StatusOf;
using ::testing::HasSubstr;

std::pair<RecordingWriter, lib::Error> serve(std::string_view method) {
  RecordingWriter w;
  lib::http::Request r = MakeRequest(method, "/reverse_proxy/upstreams");
  lib::Error err = RunOnRuntime(handleUpstreams(w, r));
  return {std::move(w), std::move(err)};
}

TEST(AdminUpstreams, OnlyGetIsAllowed) {
  for (std::string_view method : {"POST", "HEAD", "get", "PUT"}) {
    auto [w, err] = serve(method);
    EXPECT_EQ(StatusOf(err), 405) << method;
    EXPECT_EQ(err.message(), "method not allowed") << method;
    EXPECT_TRUE(w.body.empty()) << method;
  }
}

// Entries of the answer by address (the process-wide tables may hold
// entries of other tests too).
std::vector<upstreamStatus> entriesFor(const std::vector<upstreamStatus>& all, std::string_view address) {
  std::vector<upstreamStatus> out;
  for (const upstreamStatus& s : all) {
    if (s.address == address) out.push_back(s);
  }
  return out;
}

// A counter an upstream holds is the table's entry for its address: counts
// by address and through the counter are one, and the entry outlives zero
// while it is held.
TEST(AdminUpstreams, HeldInFlightCounterSharesTheTable) {
  const std::string addr = "127.0.0.1:40077";
  InFlightCounter held = inFlightCounter(addr);
  held->Add(1);
  incInFlightRequest(addr);
  EXPECT_EQ(getInFlightRequests()[addr], 2);
  held->Add(-1);
  decInFlightRequest(addr);
  EXPECT_TRUE(getInFlightRequests().contains(addr));
  held.reset();
  InFlightCounter other = inFlightCounter("127.0.0.1:40078");  // prunes what nobody holds
  EXPECT_FALSE(getInFlightRequests().contains(addr));
}

// A request counted in on one thread may be counted out on another: that
// is no error, but a total below zero is.
TEST(AdminUpstreams, HostRequestCountsSpanThreads) {
  Host host;
  ASSERT_FALSE(host.countRequest(1));
  std::thread([&] {
    EXPECT_FALSE(host.countRequest(-1));
    EXPECT_EQ(host.NumRequests(), 0);
    EXPECT_EQ(host.countRequest(-1).message(), "count below 0: -1");
  }).join();
  EXPECT_EQ(host.NumRequests(), -1);
}

TEST(AdminUpstreams, ListsHostsInFlightAddressesAndCounts) {
  const std::string pooled = "127.0.0.1:{env.ADMIN_UPSTREAMS_PORT}";
  auto host = std::make_shared<Host>();
  ASSERT_FALSE(host->countRequest(2));
  ASSERT_FALSE(host->countFail(1));
  hostPool().LoadOrStore(pooled, host);
  // The placeholder upstream resolved to this address while two requests
  // are in flight; an address the pool names is not listed twice.
  incInFlightRequest("127.0.0.1:40001");
  incInFlightRequest("127.0.0.1:40001");
  incInFlightRequest(pooled);

  auto [w, err] = serve("GET");
  hostPool().Delete(pooled);
  decInFlightRequest("127.0.0.1:40001");
  decInFlightRequest("127.0.0.1:40001");
  decInFlightRequest(pooled);

  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_THAT(w.body, HasSubstr(R"({"address":"127.0.0.1:{env.ADMIN_UPSTREAMS_PORT}","num_requests":2,"fails":1})"));
  EXPECT_THAT(w.body, HasSubstr(R"({"address":"127.0.0.1:40001","num_requests":2,"fails":0})"));

  lib::Result<std::vector<upstreamStatus>> after = collectUpstreamStatuses(hostPool());
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(entriesFor(*after, pooled).empty());
  EXPECT_TRUE(entriesFor(*after, "127.0.0.1:40001").empty()) << "no requests in flight any more";
}

TEST(AdminUpstreams, DynamicHostsFollowTheOthers) {
  Upstream dyn;
  dyn.Dial = "192.0.2.7:8080";
  dyn.fillDynamicHost();
  ASSERT_FALSE(dyn.host->countFail(3));
  incInFlightRequest("192.0.2.7:8080");
  lib::Result<std::vector<upstreamStatus>> all = collectUpstreamStatuses(hostPool());
  decInFlightRequest("192.0.2.7:8080");
  ASSERT_TRUE(all.ok());
  // Listed once for its request in flight and once from the dynamic table.
  std::vector<upstreamStatus> mine = entriesFor(*all, "192.0.2.7:8080");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].num_requests, 1);
  EXPECT_EQ(mine[0].fails, 0);
  EXPECT_EQ(mine[1].fails, 3);
}

class NotAHost final : public PoolValue {};

TEST(AdminUpstreams, AForeignPoolValueIsAServerError) {
  UsagePool pool;
  pool.LoadOrStore("127.0.0.1:1", std::make_shared<NotAHost>());
  lib::Result<std::vector<upstreamStatus>> all = collectUpstreamStatuses(pool);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(StatusOf(all.error()), 500);
  EXPECT_EQ(all.error().message(), "could not type assert upstream struct");
}

TEST(AdminUpstreams, MountedOnTheAdminEndpoint) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  Result<NetworkAddress> addr = parseAdminListenAddr("localhost:2019", DefaultAdminListen());
  ASSERT_TRUE(addr.ok());
  Result<std::shared_ptr<AdminServerHandler>> handler = newAdminHandler(AdminConfig{}, *addr, false, ctx);
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  RecordingWriter w;
  lib::http::Request r = MakeRequest("POST", "/reverse_proxy/upstreams");
  r.host = "localhost:2019";
  RunOnRuntime((*handler)->ServeHTTP(w, r));
  EXPECT_EQ(w.status, 405);
  EXPECT_THAT(w.body, HasSubstr("method not allowed"));
  cancel();
}

// ---- the health gauge ----

std::shared_ptr<Handler> provisionHandler(Context& ctx, std::string_view json) {
  lib::Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID("http.handlers.reverse_proxy", json);
  if (!m) ADD_FAILURE() << m.error().message();
  return m ? std::dynamic_pointer_cast<Handler>(*m) : nullptr;
}

TEST(UpstreamsHealthyGauge, PublishesHealthOfStaticUpstreams) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  std::shared_ptr<Handler> h = provisionHandler(
      ctx, R"({"upstreams":[{"dial":"127.0.0.1:41001"},{"dial":"127.0.0.1:41002"}],
               "health_checks":{"passive":{"fail_duration":"1m","max_fails":2}}})");
  ASSERT_TRUE(h);
  metricsUpstreamsHealthyUpdater u(h.get());
  ASSERT_TRUE(u.update());
  EXPECT_EQ(upstreamsHealthy().value("127.0.0.1:41001"), 1.0);
  EXPECT_EQ(upstreamsHealthy().value("127.0.0.1:41002"), 1.0);

  // Two remembered failures reach max_fails.
  ASSERT_FALSE(h->Upstreams[1]->host->countFail(2));
  ASSERT_TRUE(u.update());
  EXPECT_EQ(upstreamsHealthy().value("127.0.0.1:41002"), 0.0);
  ASSERT_FALSE(h->Upstreams[1]->host->countFail(-2));

  // The registry of the configuration exposes the gauge.
  std::vector<lib::metrics::MetricFamily> families;
  ASSERT_FALSE(ctx.GetMetricsRegistry()->Gather(families));
  bool found = false;
  for (const auto& f : families) {
    if (f.name != "ferni_reverse_proxy_upstreams_healthy") continue;
    found = true;
    EXPECT_EQ(f.help, "Health status of reverse proxy upstreams.");
    EXPECT_EQ(f.type, lib::metrics::MetricType::kGauge);
  }
  EXPECT_TRUE(found);

  // A stopped updater no longer reads its handler.
  u.stop();
  EXPECT_FALSE(u.update());
  cancel();
}

TEST(UpstreamsHealthyGauge, EveryProvisioningWipesAllSeriesAndSharesOneRegistration) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  ASSERT_FALSE(upstreamsHealthy().set("127.0.0.1:41999", 1));
  // Two handlers of one configuration with the same upstream: one
  // registration in the registry, one series.
  std::shared_ptr<Handler> a = provisionHandler(ctx, R"({"upstreams":[{"dial":"127.0.0.1:41003"}]})");
  EXPECT_EQ(upstreamsHealthy().value("127.0.0.1:41999"), std::nullopt);
  std::shared_ptr<Handler> b = provisionHandler(ctx, R"({"upstreams":[{"dial":"127.0.0.1:41003"}]})");
  ASSERT_TRUE(a && b);
  metricsUpstreamsHealthyUpdater ua(a.get()), ub(b.get());
  ASSERT_TRUE(ua.update());
  ASSERT_TRUE(ub.update());
  std::vector<lib::metrics::MetricFamily> families;
  ASSERT_FALSE(ctx.GetMetricsRegistry()->Gather(families));
  size_t series = 0;
  for (const auto& f : families) {
    if (f.name == "ferni_reverse_proxy_upstreams_healthy") series += f.metrics.size();
  }
  EXPECT_EQ(series, 1u);
  cancel();
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
