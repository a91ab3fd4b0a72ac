// Active health checks: the verdict on a probe's status, the thresholds,
// provisioning, and a checker probing a live server through its changes.
#include "modules/fernihttp/reverseproxy/healthchecks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/http/test_util.h"
#include "modules/fernievents/app.h"
#include "modules/fernievents/handler.h"
#include "modules/fernihttp/reverseproxy/health_metric.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using ::testing::HasSubstr;

// Each rule is tried at its edges. With expect 2, 299 passes and 300 fails; an exact code is
// compared whole, so expect 200 turns down 204 although both are 2xx.
TEST(HealthChecks, StatusExpectations) {
  struct Case {
    int expect;
    int status;
    bool want;
  };
  const Case cases[] = {
      {0, 200, true},   {0, 299, true},   {0, 204, true},  {0, 199, false}, {0, 301, false},
      {0, 503, false},  {2, 200, true},   {2, 299, true},  {2, 300, false}, {2, 404, false},
      {3, 301, true},   {5, 503, true},   {404, 404, true}, {404, 200, false}, {200, 204, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(healthStatusExpected(c.expect, c.status), c.want) << c.expect << " " << c.status;
  }
}

// Zero and negative limits both fall back to the default cap, so a missing max_size does not mean
// an unlimited read. A positive limit is taken as it is.
TEST(HealthChecks, BodyReadsAreBounded) {
  EXPECT_EQ(healthBodyLimit(0), kDefaultHealthBodyLimit);
  EXPECT_EQ(healthBodyLimit(-1), kDefaultHealthBodyLimit);
  EXPECT_EQ(healthBodyLimit(10), 10);
}

// Results are counted since the last change of health, not in a row, and
// each change happens once.
TEST(HealthChecks, ThresholdsCountResultsSinceTheLastChange) {
  struct Case {
    std::string name;
    int passes, fails;
    std::string results;  // 'p' passed, 'f' failed
    std::vector<int> changes;
  };
  // In "fpfpf" the passes in between leave the failure count alone, so the fifth result is the
  // third failure and gives -1. In "fpfpp" the first failure takes the upstream down, the second
  // changes nothing, and the second pass gives +1; the last pass finds it healthy already.
  const std::vector<Case> cases = {
      {"defaults: one failure down, one pass up", 1, 1, "ffpp", {-1, 0, 1, 0}},
      {"fails 3 counts across passes", 1, 3, "fpfpf", {0, 0, 0, 0, -1}},
      {"passes 2 needs two after going down", 2, 1, "fpfpp", {-1, 0, 0, 1, 0}},
      {"passes while healthy change nothing", 2, 2, "pppp", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Upstream u;
    const activeHealthSettings s{c.passes, c.fails};
    std::vector<int> got;
    for (char r : c.results) got.push_back(countActiveResult(u, r == 'p', s, nullptr));
    EXPECT_EQ(got, c.changes) << c.name;
  }

  Upstream u;
  // With fails at 2, the second failure makes the change. The flag and both counters are then read
  // directly, because the return values above do not show the reset.
  const activeHealthSettings s{1, 2};
  countActiveResult(u, false, s, nullptr);
  countActiveResult(u, false, s, nullptr);
  EXPECT_EQ(u.unhealthy.load(), 1);
  EXPECT_FALSE(u.Healthy());
  EXPECT_EQ(u.activeFails.load(), 0) << "a change resets both counters";
  EXPECT_EQ(u.activePasses.load(), 0);

  // A counter gone below zero is reported and decides nothing.
  Upstream broken;
  // One pass moves the counter from -5 to -4, the number in the message. The upstream starts down
  // with passes at 1, so a pass that wrongly counted would show as a flip to healthy.
  broken.activePasses.store(-5);
  broken.unhealthy.store(1);
  lib::Error err;
  EXPECT_EQ(countActiveResult(broken, true, activeHealthSettings{1, 1}, &err), 0);
  EXPECT_EQ(err.message(), "count below 0: -4");
  EXPECT_EQ(broken.unhealthy.load(), 1);
}

// The URL starts as "http", so that result means it was left alone. The same TLS transport gives
// "https" for 8443 and "http" for 8080, which it lists as an exception.
TEST(HealthChecks, SchemeFollowsTheTransportsTLS) {
  HTTPTransport plain;
  HTTPTransport tls;
  tls.TLS.emplace();
  tls.TLS->ExceptPorts = {"8080"};
  struct Case {
    const HTTPTransport* t;
    std::string port;
    std::string want;
  };
  const Case cases[] = {{&plain, "8443", "http"}, {&tls, "8443", "https"}, {&tls, "8080", "http"}};
  for (const Case& c : cases) {
    lib::http::URL u;
    u.scheme = "http";
    overrideHealthCheckScheme(c.t, u, c.port);
    EXPECT_EQ(u.scheme, c.want) << c.port;
  }
}

// A configuration of its own, in which handlers are loaded from JSON.
class HealthCheckConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  }
  void TearDown() override { unload(); }
  // Clearing cancel_ lets a test unload early: TearDown calls this again and must not cancel
  // twice.
  void unload() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }
  // Returns a raw pointer into the module kept in modules_, so it stays usable after unload() and
  // until the fixture is destroyed.
  lib::Result<Handler*> load(const std::string& json) {
    lib::Result<std::shared_ptr<Module>> m = ctx_.LoadModuleByID("http.handlers.reverse_proxy", json);
    if (!m) return m.error();
    modules_.push_back(*m);
    return dynamic_cast<Handler*>(m->get());
  }

  Context ctx_;
  std::function<void()> cancel_;
  // Owns the handlers that load() hands out as plain pointers; dropping an entry would leave a
  // test with a dangling one.
  std::vector<std::shared_ptr<Module>> modules_;
};

TEST_F(HealthCheckConfig, DefaultsAndOverrides) {
  // Long intervals: the first sweep runs at once, against ports nobody
  // listens on; only the settings are looked at here.
  lib::Result<Handler*> h = load(R"({"upstreams":[{"dial":"127.0.0.1:1"},{"dial":"127.0.0.1:2"}],
      "health_checks":{"active":{"path":"/ready","port":9,"passes":-3,"interval":"1h",
                                  "headers":{"x-a":["1","2"]}}}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  const ActiveHealthChecks& a = *(*h)->Health->Active;
  EXPECT_TRUE(a.IsEnabled());
  EXPECT_EQ(a.Method, "GET");
  // The configured -3 is replaced by 1, as is the fails setting that was left out.
  EXPECT_EQ(a.Passes, 1);
  EXPECT_EQ(a.Fails, 1);
  EXPECT_EQ(a.Interval.Nanoseconds(), (lib::kSecond * 3600).Nanoseconds());
  for (const auto& u : (*h)->Upstreams) {
    EXPECT_EQ(u->activeHealthCheckPort, 9);
    EXPECT_EQ(u->activeHealthCheckUpstream, "");
  }
  EXPECT_NE((*h)->healthChecker_.get(), nullptr);

  // upstream wins over port.
  h = load(R"({"upstreams":[{"dial":"127.0.0.1:3"}],
      "health_checks":{"active":{"uri":"/","port":9,"upstream":"127.0.0.1:4","interval":"1h"}}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ((*h)->Upstreams[0]->activeHealthCheckUpstream, "127.0.0.1:4");
  // The configured port 9 is not copied to the upstream, so a probe has just one override to
  // follow.
  EXPECT_EQ((*h)->Upstreams[0]->activeHealthCheckPort, 0);
  EXPECT_EQ((*h)->Health->Active->Interval.Nanoseconds(), (lib::kSecond * 3600).Nanoseconds());

  // upstream alone enables nothing and changes nothing.
  h = load(R"({"upstreams":[{"dial":"127.0.0.1:5"}],"health_checks":{"active":{"upstream":"127.0.0.1:6"}}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_FALSE((*h)->Health->Active->IsEnabled());
  EXPECT_EQ((*h)->Upstreams[0]->activeHealthCheckUpstream, "");
  EXPECT_EQ((*h)->healthChecker_.get(), nullptr);
  EXPECT_EQ((*h)->Health->Active->Interval.Nanoseconds(), 0) << "defaults only for enabled checks";
}

// Both mistakes must surface while loading, not at the first probe: a regular expression with an
// unclosed group, and a URI whose "%zz" is not a valid percent escape.
TEST_F(HealthCheckConfig, BadSettingsStopProvisioning) {
  lib::Result<Handler*> h = load(R"({"upstreams":[{"dial":"127.0.0.1:1"}],
      "health_checks":{"active":{"uri":"/","expect_body":"(unclosed"}}})");
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().message(), HasSubstr("expect_body: compiling regular expression: "));

  h = load(R"({"upstreams":[{"dial":"127.0.0.1:1"}],"health_checks":{"active":{"uri":"/%zz"}}})");
  ASSERT_FALSE(h.ok());
}

// ---- a live checker ----

class ProbeTarget final : public lib::http::Handler {
 public:
  // Atomic because the test changes it while the server is answering probes.
  std::atomic<int> status{200};
  std::atomic<int> hits{0};

  void setBody(std::string b) {
    std::lock_guard lock(mu_);
    body_ = std::move(b);
  }
  struct Seen {
    std::string method, uri, host, probeHeader;
  };
  Seen last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  // Records the request, then answers with the current status and body. The body is copied inside
  // the locked block so that the mutex is free again before the first co_await.
  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    std::string body;
    {
      std::lock_guard lock(mu_);
      last_ = Seen{r.method, r.request_uri, r.host, std::string(r.header.Get("X-Probe"))};
      body = body_;
    }
    // Counted after last_ is stored, so a test that has waited for a hit can read a complete Seen.
    // It is also counted before the answer goes out, so a hit means a probe arrived, not that its
    // verdict is in.
    hits.fetch_add(1);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    co_await w.WriteHeader(status.load());
    co_await w.Write(body);
  }

 private:
  std::mutex mu_;
  std::string body_ = "all fine here";
  Seen last_;
};

// Keeps each event as "name host", with an empty host when the data has none. The mutex is needed
// because the test polls seen() while the checker emits.
class EventRecorder final : public fernievents::Handler {
 public:
  lib::Error Handle(const Context&, Event event) override {
    std::lock_guard lock(mu_);
    const std::string host = event.Data && event.Data->contains("host") ? event.Data->at("host").string() : "";
    seen_.push_back(event.Name() + " " + host);
    return {};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Polls every 10 ms for up to 1000 rounds, about ten seconds, then looks one last time. A test
// that passes goes on as soon as the condition holds.
bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST_F(HealthCheckConfig, ProbesALiveUpstreamThroughItsChanges) {
  auto target = std::make_shared<ProbeTarget>();
  lib::http::ServerOptions opts;
  opts.handler = target;
  lib::http::testing::TestServer server(std::move(opts));
  const std::string dial = "127.0.0.1:" + std::to_string(server.Port());

  lib::Result<std::shared_ptr<Module>> app = ctx_.App("events");
  ASSERT_TRUE(app.ok()) << app.error().message();
  auto* events = dynamic_cast<fernievents::App*>(app->get());
  ASSERT_NE(events, nullptr);
  auto recorder = std::make_shared<EventRecorder>();
  // Subscribed before the handler is loaded: its first sweep runs at once, and an event sent
  // before this would be lost.
  ASSERT_FALSE(events->On("healthy", recorder));
  ASSERT_FALSE(events->On("unhealthy", recorder));

  lib::Result<Handler*> h = load(R"({"upstreams":[{"dial":")" + dial + R"("}],
      "health_checks":{"active":{"uri":"/health?deep=1","interval":"30ms","fails":2,"passes":2,
          "expect_body":"fine","headers":{"x-probe":["{http.reverse_proxy.active.target_upstream}"],
                                          "host":["probe.example"]}}}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  Upstream& u = *(*h)->Upstreams[0];

  // Three passes exceed the threshold of 2, yet no event is expected, since the upstream starts
  // out healthy and passes do not flip it.
  ASSERT_TRUE(waitFor([&] { return target->hits.load() >= 3; }));
  const ProbeTarget::Seen seen = target->last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.uri, "/health?deep=1");
  // The configured "host" header replaces the request's host, and the placeholder in x-probe
  // arrives expanded to the dial address.
  EXPECT_EQ(seen.host, "probe.example");
  EXPECT_EQ(seen.probeHeader, dial);
  EXPECT_TRUE(u.Healthy());
  EXPECT_TRUE(recorder->seen().empty());

  // Down after two failed probes, announced once however many fail after.
  target->status.store(503);
  ASSERT_TRUE(waitFor([&] { return !recorder->seen().empty(); }));
  EXPECT_FALSE(u.Healthy());
  EXPECT_EQ(upstreamsHealthy().value(dial), 0.0);
  // Four more failed probes are twice the threshold of 2, enough for a second announcement to
  // appear if the transition were repeated.
  int hits = target->hits.load();
  ASSERT_TRUE(waitFor([&] { return target->hits.load() >= hits + 4; }));
  EXPECT_EQ(recorder->seen(), std::vector<std::string>{"unhealthy " + dial});

  // 200 with a body that does not match is still a failure.
  target->setBody("nope");
  target->status.store(200);
  // Four probes with status 200 would be enough to bring the upstream back if the body were
  // ignored.
  hits = target->hits.load();
  ASSERT_TRUE(waitFor([&] { return target->hits.load() >= hits + 4; }));
  EXPECT_FALSE(u.Healthy());

  // The expression "fine" has to match only somewhere in the body, so this new text passes as
  // well.
  target->setBody("fine again");
  ASSERT_TRUE(waitFor([&] { return recorder->seen().size() >= 2; }));
  EXPECT_TRUE(u.Healthy());
  EXPECT_EQ(upstreamsHealthy().value(dial), 1.0);
  hits = target->hits.load();
  ASSERT_TRUE(waitFor([&] { return target->hits.load() >= hits + 4; }));
  EXPECT_EQ(recorder->seen(), (std::vector<std::string>{"unhealthy " + dial, "healthy " + dial}));

  // Unloading stops the checker: no more probes.
  unload();
  hits = target->hits.load();
  // 300 ms covers ten intervals of 30 ms, so a checker still running would go well past the one
  // extra hit allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(target->hits.load(), hits + 1) << "at most a probe already on its way";
}

// With the default thresholds, a probe that cannot connect marks the
// upstream down at the first sweep.
TEST_F(HealthCheckConfig, UnreachableUpstreamGoesDown) {
  lib::Result<Handler*> h = load(R"({"upstreams":[{"dial":"127.0.0.1:1"}],
      "health_checks":{"active":{"uri":"/","interval":"1h","timeout":"2s"}}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  // With an interval of one hour, only the sweep made at the start can bring this change within
  // the ten seconds that waitFor allows.
  ASSERT_TRUE(waitFor([&] { return !(*h)->Upstreams[0]->Healthy(); }));
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
