/*
 * Checks the admin metrics module in two ways: by calling the route it returns directly, and
 * through a whole admin handler built over the same kind of context. Both requests ask for
 * OpenMetrics and must get plain text back, which pins the fixed false that Provision passes to
 * createMetricsHandler.
 */
#include "modules/metrics/adminmetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/admin_route_test_support.h"
#include "ferni/config.h"
#include "ferni/context.h"

namespace ferni::metrics {
namespace {

using ferni::testing::MakeRequest;
using ferni::testing::RecordingWriter;
using ferni::testing::RunOnRuntime;
using ::testing::HasSubstr;

TEST(AdminMetrics, ProvisionNeedsARegistry) {
  // A default-constructed context yields no registry, so Provision returns before it builds a
  // handler.
  Context bare;
  AdminMetrics m;
  Error err = m.Provision(bare);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no metrics registry found");
}

TEST(AdminMetrics, MetricsRouteAnswersInTextEvenWhenOpenMetricsIsAsked) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  AdminMetrics m;
  ASSERT_FALSE(m.Provision(ctx));
  std::vector<AdminRoute> routes = m.Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Pattern, "/metrics");

  RecordingWriter w;
  lib::http::Request r =
      MakeRequest("GET", "/metrics", {}, {{"Accept", "application/openmetrics-text; version=1.0.0"}});
  // The route returns an Error that tests true on failure, so EXPECT_FALSE means the scrape went
  // through.
  EXPECT_FALSE(RunOnRuntime(routes[0].Handler->ServeHTTP(w, r)));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(w.body, HasSubstr("# TYPE ferni_config_last_reload_successful gauge\n"));
  cancel();
}

TEST(AdminMetrics, ServedByTheAdminEndpoint) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  Result<NetworkAddress> addr = parseAdminListenAddr("localhost:2019", DefaultAdminListen());
  ASSERT_TRUE(addr.ok()) << addr.error().message();
  Result<std::shared_ptr<AdminServerHandler>> handler = newAdminHandler(AdminConfig{}, *addr, false, ctx);
  ASSERT_TRUE(handler.ok()) << handler.error().message();

  RecordingWriter w;
  lib::http::Request r = MakeRequest("GET", "/metrics", {}, {{"Accept", "application/openmetrics-text"}});
  // The host repeats the listen address that was parsed for newAdminHandler above.
  r.host = "localhost:2019";
  // The checks below rest only on what the writer recorded.
  RunOnRuntime((*handler)->ServeHTTP(w, r));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(w.body, HasSubstr("ferni_config_last_reload_success_timestamp_seconds"));
  cancel();
}

}  // namespace
}  // namespace ferni::metrics
