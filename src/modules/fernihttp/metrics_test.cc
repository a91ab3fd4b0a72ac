/*
 * Checks the HTTP metrics from the outside: handlers are wrapped as routes, requests are run
 * through them, and the resulting registry is compared as exposition text. The fixture gives each
 * test its own context, registry and Metrics, so counts start from nothing and don't leak between
 * tests. Further tests feed a decoded app configuration to the host scan and check which host
 * labels it lets through. The export tests steer OTLP by environment variables, against a local
 * receiver where data is to arrive. The order matters in many of them, because collectors are made
 * by the first request and not by wrapping a handler.
 */
#include "modules/fernihttp/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/admin_route_test_support.h"
#include "ferni/config.h"
#include "ferni/process_runtime.h"
#include "lib/async/event.h"
#include "lib/async/test_util.h"
#include "lib/async/timer.h"
#include "lib/base/strings.h"
#include "lib/http/test_util.h"
#include "lib/metrics/exposition.h"
#include "modules/fernihttp/app.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/metrics_internal.h"
#include "modules/fernihttp/route.h"

namespace ferni::fernihttp {
namespace {

using ferni::testing::RecordingWriter;
using ferni::testing::RunOnRuntime;
using lib::async::Task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A configuration generation of its own, with an empty registry.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() {
    auto [c, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
    ctx_ = c;
    cancel_ = cancel;
    // Stands in for provisionMetrics, which most tests here don't call.
    metrics_->collectors = std::make_shared<MetricsCollectors>();
  }
  // Ends the context, and with it the configuration generation, when the test is over.
  ~MetricsTest() override { cancel_(); }

  // The exposition lines of the HTTP metrics.
  std::vector<std::string> Lines(std::string_view with = "") const {
    // Gathers anew on each call, so the lines show the registry as it is at that moment.
    std::vector<lib::metrics::MetricFamily> families;
    EXPECT_FALSE(ctx_.GetMetricsRegistry()->Gather(families));
    std::string text;
    lib::metrics::WriteText(text, families);
    std::vector<std::string> out;
    // The prefix also drops the HELP and TYPE lines, which begin with a hash sign.
    for (std::string_view line : lib::Split(text, "\n"))
      if (line.starts_with("ferni_http_") && lib::Contains(line, with)) out.emplace_back(line);
    return out;
  }
  // Takes the full series text with its labels in the order the exposition writes them, which is
  // alphabetical. The blank required after it keeps a name from matching a longer one. "<absent>"
  // tells a series that was never made from one that stands at 0.
  std::string Value(std::string_view series) const {
    for (const std::string& line : Lines())
      if (line.starts_with(series) && line.size() > series.size() && line[series.size()] == ' ')
        return line.substr(series.size() + 1);
    return "<absent>";
  }

  // ctx_ holds no server, which is why the expected series in these tests carry server="UNKNOWN".
  std::shared_ptr<Handler> Instrument(const std::string& handler, std::shared_ptr<Handler> next) {
    return newMetricsInstrumentedRoute(ctx_, handler, std::move(next), metrics_);
  }
  static std::shared_ptr<Handler> Func(HandlerFunc::Func f) { return std::make_shared<HandlerFunc>(std::move(f)); }

  // Blocks until the handler's coroutine has ended. That is needed because the writer and the
  // request live on this stack frame and are passed by reference.
  lib::Error Serve(Handler& h, std::string method = "GET", std::string host = "example.com") {
    RecordingWriter w;
    lib::http::Request r;
    r.method = std::move(method);
    r.host = std::move(host);
    EXPECT_FALSE(lib::http::ParseRequestURIInto("/", r.url));
    return RunOnRuntime(h.ServeHTTP(w, r));
  }

  Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
};

TEST_F(MetricsTest, CollectorsAppearWithTheFirstRequest) {
  std::shared_ptr<Handler> end = Func([](lib::http::ResponseWriter& w, lib::http::Request&) -> Task<lib::Error> {
    co_return co_await w.WriteString("hello");
  });
  EXPECT_EQ(newMetricsInstrumentedRoute(ctx_, "x", end, nullptr), end);  // no metrics: not wrapped
  std::shared_ptr<Handler> h = Instrument("static_response", end);
  // Wrapping alone registers nothing; the collectors are made inside the first ServeHTTP.
  EXPECT_THAT(Lines(), IsEmpty());

  ASSERT_FALSE(Serve(*h));
  const std::string c = R"({handler="static_response",server="UNKNOWN"})";
  const std::string hist = R"({code="200",handler="static_response",method="GET",server="UNKNOWN"})";
  EXPECT_EQ(Value("ferni_http_requests_total" + c), "1");
  EXPECT_EQ(Value("ferni_http_requests_in_flight" + c), "0");
  // The request succeeded, and the error counter's child is made with the first error, so there
  // isn't even a zero.
  EXPECT_EQ(Value("ferni_http_request_errors_total" + c), "<absent>");
  EXPECT_EQ(Value("ferni_http_request_duration_seconds_count" + hist), "1");
  EXPECT_EQ(Value("ferni_http_response_duration_seconds_count" + hist), "1");
  // The five bytes of "hello".
  EXPECT_EQ(Value("ferni_http_response_size_bytes_sum" + hist), "5");
  EXPECT_EQ(Value("ferni_http_request_size_bytes_count" + hist), "1");
  // Bucket bounds: durations from 5ms to 10s, sizes 256 * 4^0..7.
  EXPECT_THAT(Lines(R"(ferni_http_request_duration_seconds_bucket)"), ::testing::SizeIs(12));
  // The largest finite bound is 256 * 4^7 = 4194304. Buckets are cumulative, so the 5-byte
  // response counts in this one too.
  EXPECT_THAT(Lines(R"(ferni_http_response_size_bytes_bucket{code="200",handler="static_response",method="GET",server="UNKNOWN",le="4.194304e+06"} 1)"),
              ::testing::SizeIs(1));

  // Can be read here because a request has been served; before that these pointers are still null.
  const MetricsCollectors& mc = *metrics_->collectors;
  const std::pair<const lib::metrics::Desc*, std::string> descs[] = {
      {mc.in_flight->desc().get(), "Number of requests currently handled by this server."},
      {mc.request_errors->desc().get(), "Number of requests resulting in middleware errors."},
      {mc.requests->desc().get(), "Counter of HTTP(S) requests made."},
      {mc.request_duration->desc().get(), "Histogram of round-trip request durations."},
      {mc.request_size->desc().get(), "Total size of the request. Includes body"},
      {mc.response_size->desc().get(), "Size of the returned response."},
      {mc.response_duration->desc().get(), "Histogram of times to first byte in response bodies."},
  };
  for (const auto& [desc, help] : descs) EXPECT_EQ(desc->help(), help) << desc->fqName();
  EXPECT_EQ(mc.request_errors->desc()->fqName(), "ferni_http_request_errors_total");
}

TEST_F(MetricsTest, MethodsAndCodesAsLabels) {
  struct Case {
    std::string method;
    std::string label;
  };
  // "get" counts as GET but "Get" doesn't. That makes two under GET, two under OTHER ("Get" and
  // "PURGE") and one under PATCH.
  const Case cases[] = {{"GET", "GET"}, {"get", "GET"}, {"Get", "OTHER"}, {"PURGE", "OTHER"}, {"patch", "PATCH"}};
  std::shared_ptr<Handler> h = Instrument("", Func([](auto&, auto&) -> Task<lib::Error> { co_return lib::Error{}; }));
  for (const Case& c : cases) ASSERT_FALSE(Serve(*h, c.method));
  // A handler that writes nothing is a 200; a route without handlers has an
  // empty handler name.
  EXPECT_EQ(Value(R"(ferni_http_request_duration_seconds_count{code="200",handler="",method="GET",server="UNKNOWN"})"),
            "2");
  EXPECT_EQ(Value(R"(ferni_http_request_duration_seconds_count{code="200",handler="",method="OTHER",server="UNKNOWN"})"),
            "2");
  // The counter has no method label, so all five requests meet in one series.
  EXPECT_EQ(Value(R"(ferni_http_requests_total{handler="",server="UNKNOWN"})"), "5");
}

TEST_F(MetricsTest, HandlerErrorsAndPlainErrors) {
  // Writes no response before it fails, so the 404 label can come from nowhere but the error
  // itself.
  std::shared_ptr<Handler> not_found = Instrument("file_server", Func([](auto&, auto&) -> Task<lib::Error> {
    co_return Error(404, lib::Error("no such file"));
  }));
  std::shared_ptr<Handler> broken =
      Instrument("reverse_proxy", Func([](auto&, auto&) -> Task<lib::Error> { co_return lib::Error("boom"); }));
  lib::Error err = Serve(*not_found);
  ASSERT_TRUE(AsHandlerError(err));
  EXPECT_EQ(AsHandlerError(err)->status_code, 404);
  // The wrapper has to hand the error on unchanged, as outer handlers decide by it.
  EXPECT_EQ(Serve(*broken).message(), "boom");  // exactly the chain's error

  EXPECT_EQ(Value(R"(ferni_http_request_errors_total{handler="file_server",server="UNKNOWN"})"), "1");
  EXPECT_EQ(Value(R"(ferni_http_requests_total{handler="file_server",server="UNKNOWN"})"), "1");
  EXPECT_EQ(
      Value(R"(ferni_http_request_duration_seconds_count{code="404",handler="file_server",method="GET",server="UNKNOWN"})"),
      "1");
  EXPECT_EQ(Value(R"(ferni_http_request_errors_total{handler="reverse_proxy",server="UNKNOWN"})"), "1");
  EXPECT_EQ(Value(R"(ferni_http_requests_total{handler="reverse_proxy",server="UNKNOWN"})"), "1");
  // Labels are sorted, so "method" right after "handler" occurs in the histogram series and not in
  // the counters, which have no such label.
  EXPECT_THAT(Lines(R"(handler="reverse_proxy",method)"), IsEmpty());  // no histogram for a plain error
}

TEST_F(MetricsTest, InformationalStatusesAreTimedApart) {
  // Sends an informational status, a final one and a late one, to show that each status up to the
  // final one gets its own response time.
  std::shared_ptr<Handler> h = Instrument("early_hints", Func([](lib::http::ResponseWriter& w, auto&) -> Task<lib::Error> {
    co_await w.WriteHeader(103);
    co_await w.WriteHeader(200);
    co_await w.WriteHeader(500);  // ignored: the status is fixed
    co_return co_await w.WriteString("ok");
  }));
  // Ends after the hint without a final status, the case in which record() turns 103 into 0 and so
  // into the label 200.
  std::shared_ptr<Handler> only_hints =
      Instrument("hints_only", Func([](lib::http::ResponseWriter& w, auto&) -> Task<lib::Error> {
        co_return co_await w.WriteHeader(103);
      }));
  ASSERT_FALSE(Serve(*h));
  ASSERT_FALSE(Serve(*only_hints));
  const std::string labels = R"(handler="early_hints",method="GET",server="UNKNOWN"})";
  EXPECT_EQ(Value(R"(ferni_http_response_duration_seconds_count{code="103",)" + labels), "1");
  EXPECT_EQ(Value(R"(ferni_http_response_duration_seconds_count{code="200",)" + labels), "1");
  EXPECT_EQ(Value(R"(ferni_http_request_duration_seconds_count{code="200",)" + labels), "1");
  // The round trip is recorded once per request, under the final code; the 103 appears in the
  // response duration alone.
  EXPECT_EQ(Value(R"(ferni_http_request_duration_seconds_count{code="103",)" + labels), "<absent>");
  // Hints alone: the response itself is the server's 200.
  EXPECT_EQ(Value(R"(ferni_http_request_duration_seconds_count{code="200",handler="hints_only",method="GET",server="UNKNOWN"})"),
            "1");
}

// A handler module stand-in: waits a little, then answers or hands on.
class Step final : public MiddlewareHandler {
 public:
  explicit Step(bool answer) : answer_(answer) {}
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) override {
    // Comes before both outcomes, so each route adds at least 20 ms of its own, whether it answers
    // or hands on.
    co_await lib::async::Sleep(lib::async::Background(), std::chrono::milliseconds(20));
    if (!answer_) co_return co_await next.ServeHTTP(w, r);
    co_return co_await w.WriteString("done");
  }

 private:
  bool answer_;
};

TEST_F(MetricsTest, CompiledRoutesCountEachMatchedRouteAndNestTheirTimes) {
  // The routes hold plain pointers to these two, so they must outlive the compiled chain.
  Step pass(false), answer(true);
  RouteList routes(2);
  routes[0].handlers = {&pass};
  routes[0].handler_modules = {nullptr};
  routes[0].handler_name = "first";
  routes[1].handlers = {&answer};
  routes[1].handler_modules = {nullptr};
  routes[1].handler_name = "second";
  for (Route& r : routes) {
    // Compiled routes are instrumented through these two fields, in place of the direct wrapping
    // the other tests use.
    r.metrics = metrics_;
    r.provision_ctx = ctx_;
  }
  std::shared_ptr<Handler> chain = CompileRoutes(routes, ChainEndHandler());
  // Compiling prepares the series tables but makes no collectors yet.
  EXPECT_THAT(Lines(), IsEmpty());
  ASSERT_FALSE(Serve(*chain));
  EXPECT_EQ(Value(R"(ferni_http_requests_total{handler="first",server="UNKNOWN"})"), "1");
  EXPECT_EQ(Value(R"(ferni_http_requests_total{handler="second",server="UNKNOWN"})"), "1");
  // The four bytes of "done".
  EXPECT_EQ(Value(R"(ferni_http_response_size_bytes_sum{code="200",handler="second",method="GET",server="UNKNOWN"})"),
            "4");
  // The first route's chain holds the rest of the list.
  const double first = std::stod(
      Value(R"(ferni_http_request_duration_seconds_sum{code="200",handler="first",method="GET",server="UNKNOWN"})"));
  const double second = std::stod(
      Value(R"(ferni_http_request_duration_seconds_sum{code="200",handler="second",method="GET",server="UNKNOWN"})"));
  EXPECT_GE(second, 0.02);
  // The first wrapper's clock runs through its own 20 ms and the whole second route, so its time
  // is the second's plus at least 0.02. Times that didn't nest would come out about equal.
  EXPECT_GE(first, second + 0.02);
}

TEST_F(MetricsTest, InFlightCountsRequestsStillRunning) {
  // Shared with the handler's closure, so the event exists for as long as either side needs it.
  auto release = std::make_shared<lib::async::Event>();
  std::shared_ptr<Handler> h = Instrument("slow", Func([release](auto&, auto&) -> Task<lib::Error> {
    co_await release->Wait();
    co_return lib::Error{};
  }));
  // Both must stay alive until done.get() returns, because the handler runs on another thread and
  // holds references to them.
  RecordingWriter w;
  lib::http::Request r;
  r.host = "example.com";
  // Runs the request on a runtime loop, leaving this thread free to read the gauge while the
  // handler waits.
  auto done = lib::async::SpawnFuture(ProcessRuntime().LoopAt(0).Executor(), h->ServeHTTP(w, r));
  // The request starts at some later moment on its loop, so the gauge is polled rather than read
  // once.
  ASSERT_TRUE(lib::async::testing::Eventually(
      [&] { return Value(R"(ferni_http_requests_in_flight{handler="slow",server="UNKNOWN"})") == "1"; }));
  release->Set();
  // Waits for the coroutine to finish, by which time its gauge guard has been destroyed; the 0
  // below therefore needs no polling.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(Value(R"(ferni_http_requests_in_flight{handler="slow",server="UNKNOWN"})"), "0");
}

// An app whose routes name hosts in several ways.
std::shared_ptr<App> HostsApp(bool tls) {
  // Of these names the scan keeps three: "example.com" in lower case, "nested.example" from inside
  // the subroute, and "named.example" from the named route. The wildcard and the placeholder name
  // no fixed host and are left out.
  std::string json = R"({"servers":{"s":{"routes":[
      {"match":[{"host":["Example.com","*.wild.example","{env.HOST}"]},{"path":["/x"]}],
       "handle":[{"handler":"subroute","routes":[{"match":[{"host":["nested.example"]}]}]}]}],
    "named_routes":{"n":{"match":[{"host":["named.example"]}]}})";
  // The scan asks only whether the list has entries, so one empty policy is enough to make this a
  // TLS server.
  if (tls) json += R"(,"tls_connection_policies":[{}])";
  // Closes the server, the server map and the app, in that order.
  json += "}}}";
  auto app = std::make_shared<App>();
  // The app is decoded but not provisioned, so the scan finds the hosts in the raw JSON of the
  // matchers.
  lib::Error err = lib::json::StrictUnmarshalJSON(json, *app);
  EXPECT_FALSE(err) << err.message();
  return app;
}

TEST_F(MetricsTest, HostLabelTakesOnlyConfiguredNames) {
  metrics_->per_host = true;
  // The app is gone after this statement; the scan copied the names it keeps.
  metrics_->scanConfigForHosts(*HostsApp(/*tls=*/true));
  struct Case {
    std::string host;
    bool tls;
    bool allowed;
  };
  // The port belongs to the compared text, so "example.com:8443" isn't the configured
  // "example.com" and passes only over TLS, as an extra host. The last case is refused even there,
  // because a blank and a 0xff byte can't occur in a plausible host name.
  const Case cases[] = {
      {"example.com", false, true},       {"EXAMPLE.com", false, true},
      {"nested.example", false, true},    {"named.example", false, true},
      {"example.com:8443", false, false}, {"a.wild.example", false, false},
      {"{env.HOST}", false, false},       {"elsewhere.example", false, false},
      // Over TLS to an app with a TLS server, within the bound.
      {"example.com:8443", true, true},   {"bad host\xff", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(metrics_->shouldAllowHostMetrics(c.host, c.tls), c.allowed) << c.host;

  Metrics off;
  EXPECT_TRUE(off.shouldAllowHostMetrics("anything", false));  // without per_host every host passes
}

TEST_F(MetricsTest, CatchallHostsAreBounded) {
  metrics_->per_host = true;
  // Lets unknown hosts in without TLS, so the plain requests below can fill the extra places.
  metrics_->observe_catchall_hosts = true;
  metrics_->scanConfigForHosts(*HostsApp(/*tls=*/false));
  // Fills all 100 extra places, each with a different host.
  for (uint32_t i = 0; i < MetricsHosts::kExtraCapacity; ++i)
    ASSERT_TRUE(metrics_->shouldAllowHostMetrics("host" + std::to_string(i) + ".example:8080", false)) << i;
  // Lower-cased, this is the entry taken when i was 7. It is found again and needs no new place,
  // so it passes although the places are used up.
  EXPECT_TRUE(metrics_->shouldAllowHostMetrics("HOST7.example:8080", false));  // already in
  EXPECT_FALSE(metrics_->shouldAllowHostMetrics("one-too-many.example", false));
  EXPECT_TRUE(metrics_->shouldAllowHostMetrics("example.com", false));  // configured names always
}

TEST_F(MetricsTest, PerHostLabels) {
  metrics_->per_host = true;
  metrics_->scanConfigForHosts(*HostsApp(/*tls=*/false));
  std::shared_ptr<Handler> h = Instrument("vars", Func([](auto&, auto&) -> Task<lib::Error> { co_return lib::Error{}; }));
  // Counted under the lower-case configured name.
  ASSERT_FALSE(Serve(*h, "GET", "Example.COM"));
  // The port makes it a different name from the configured one, so it goes to "_other".
  ASSERT_FALSE(Serve(*h, "GET", "example.com:80"));
  // Neither TLS nor the catch-all option lets these in. With the request above they make 51 under
  // "_other", and no series of their own.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(Serve(*h, "GET", "random" + std::to_string(i) + ".example"));
  // The underscore sorts before "e" in ASCII, so "_other" is listed first.
  EXPECT_THAT(Lines("ferni_http_requests_total"),
              ElementsAre(R"(ferni_http_requests_total{handler="vars",host="_other",server="UNKNOWN"} 51)",
                          R"(ferni_http_requests_total{handler="vars",host="example.com",server="UNKNOWN"} 1)"));
  EXPECT_EQ(
      Value(R"(ferni_http_request_duration_seconds_count{code="200",handler="vars",host="_other",method="GET",server="UNKNOWN"})"),
      "51");
}

// Sets environment variables for one test, putting the old values back.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::string>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
      // empty optional marks a variable that was not set, as opposed to one set to nothing.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        // A variable that did not exist before is removed, since an empty value isn't the same as
        // none.
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(MetricsTest, OTLPSetupFailuresNameTheirStep) {
  metrics_->otlp = true;
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  // Each message begins with the step that failed, the reader or the resource, and goes on to the
  // variable at fault.
  const Case cases[] = {
      {{{"OTEL_METRICS_EXPORTER", "bogus"}}, R"(creating OTLP metric reader: OTEL_METRICS_EXPORTER: unsupported value "bogus")"},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "no-value"}}, "building OTLP metrics resource: OTEL_RESOURCE_ATTRIBUTES: entry 1"},
  };
  for (const Case& c : cases) {
    // Undone at the end of each round, so the bad value of one case can't cause the failure of the
    // next.
    ScopedEnv env(c.env);
    lib::Error err = metrics_->provisionOTLP(ctx_, lib::log::Logger());
    ASSERT_TRUE(err) << c.message;
    EXPECT_THAT(err.message(), HasSubstr(c.message));
  }
  // Without otlp nothing is read at all.
  ScopedEnv env(ScopedEnv::Vars{{"OTEL_METRICS_EXPORTER", "bogus"}});
  // The exporter value that failed above is set again, so success here shows that it wasn't looked
  // at.
  metrics_->otlp = false;
  EXPECT_FALSE(metrics_->provisionOTLP(ctx_, lib::log::Logger()));
}

TEST_F(MetricsTest, OTLPExportsTheRegistryUntilShutDown) {
  struct Seen {
    // Guards bodies, which the receiver's handler appends to while the test thread reads.
    std::mutex mu;
    std::vector<std::string> bodies;
  };
  auto seen = std::make_shared<Seen>();
  lib::http::ServerOptions o;
  o.handler = lib::http::testing::Handle([seen](lib::http::ResponseWriter& w, lib::http::Request& r) -> Task<void> {
    std::string body;
    (void)co_await lib::http::ReadAll(*r.body, body);
    {
      // The block ends before the next co_await, so the lock isn't held while the coroutine is
      // suspended.
      std::lock_guard lock(seen->mu);
      seen->bodies.push_back(std::move(body));
    }
    co_await w.WriteHeader(200);
  });
  lib::http::testing::TestServer rx(std::move(o));
  auto count = [&] {
    std::lock_guard lock(seen->mu);
    return seen->bodies.size();
  };

  // Has to be in place before provisionMetrics, which sets the export up from it. The interval is
  // in milliseconds, short enough for several exports during the test.
  ScopedEnv env(ScopedEnv::Vars{{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:" + std::to_string(rx.Port()) + "/v1/metrics"},
                 {"OTEL_METRIC_EXPORT_INTERVAL", "50"},
                 {"OTEL_SERVICE_NAME", "metrics-test"}});
  auto app = std::make_shared<App>();
  app->metrics = metrics_;
  metrics_->otlp = true;
  // Replaces metrics_->collectors with fresh ones, so the handler must be wrapped after this call
  // to share them.
  ASSERT_FALSE(provisionMetrics(ctx_, *app));
  std::shared_ptr<Handler> h = Instrument("static_response", Func([](auto&, auto&) -> Task<lib::Error> {
    co_return lib::Error{};
  }));
  ASSERT_FALSE(Serve(*h));
  // An export made before the request can't hold its counter, so this waits until the latest body
  // does.
  ASSERT_TRUE(lib::async::testing::Eventually([&] {
    std::lock_guard lock(seen->mu);
    return !seen->bodies.empty() && lib::Contains(seen->bodies.back(), "ferni_http_requests_total");
  }));
  // Called outside the loops, shutdownMetrics waits for the export to end, so the count taken next
  // is already the last one.
  EXPECT_FALSE(shutdownMetrics(*app));
  const size_t after = count();
  {
    std::lock_guard lock(seen->mu);
    const std::string& last = seen->bodies.back();
    EXPECT_THAT(last, HasSubstr("webengine.name"));
    EXPECT_THAT(last, HasSubstr("Ferni"));
    // The service name set through the environment above.
    EXPECT_THAT(last, HasSubstr("metrics-test"));
  }
  // Four times the export interval: an exporter still running would have sent more by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), after);
  EXPECT_FALSE(shutdownMetrics(*app));  // a second stop has nothing left to do
}

TEST(ApproximateRequestSize, CountsLengthsOnly) {
  lib::http::Request r;
  r.method = "GET";
  // Has neither scheme nor host, so it adds 5 for the path and 1 + 3 for the query, 9 in all.
  ASSERT_FALSE(lib::http::ParseRequestURIInto("/path?q=1", r.url));
  r.proto = "HTTP/1.1";
  r.header.Add("A", "x");
  r.header.Add("Bb", "z");
  r.header.Add("A", "yy");  // a name counts once
  r.host = "h.com";
  r.content_length = 10;
  // 9 + 3 + 8 + (1 + 1 + 2 + 2 + 1) + 5 + 10
  EXPECT_EQ(computeApproximateRequestSize(r), 42);
  r.content_length = -1;  // unknown length counts nothing
  // The 42 from above without the 10 bytes of body.
  EXPECT_EQ(computeApproximateRequestSize(r), 32);
}

}  // namespace
}  // namespace ferni::fernihttp
