/*
 * Drives exposition handlers over small pedantic registries and reads back what a recording writer
 * caught: format choice, compression, failure answers and shared scrape metrics. An answer is
 * gathered before its own scrape is counted, so the counter assertions look for the scrape before
 * it: a second answer reports 1. Tests that need independent counts build separate registries.
 */
#include "modules/metrics/exposition_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/admin_route_test_support.h"
#include "lib/compress/test_util.h"

namespace ferni::metrics {
namespace {

using ferni::testing::MakeRequest;
using ferni::testing::RecordingWriter;
using ferni::testing::RunOnRuntime;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class Lines final : public ErrorLog {
 public:
  // Both lists grow by one per call, so equal indexes in lines and files belong to the same
  // report.
  void Println(std::string_view message, lib::log::SourceLocation where) override {
    lines.emplace_back(message);
    files.emplace_back(where.file_name());
  }
  std::vector<std::string> lines, files;
};

std::shared_ptr<lib::metrics::Registry> registryWithCounter() {
  auto registry = std::make_shared<lib::metrics::Registry>(/*pedantic=*/true);
  auto counter = std::make_shared<lib::metrics::Counter>(lib::metrics::Opts{.name = "jobs_total", .help = "Jobs."});
  // A value other than 0 lets the tests tell an exposed sample from a counter that was merely
  // registered.
  counter->Add(3);
  registry->MustRegister(counter);
  return registry;
}

// RunOnRuntime finishes the coroutine before w is returned, and taking the request by value keeps
// it alive for that whole time.
RecordingWriter serve(lib::http::Handler& h, lib::http::Request r) {
  RecordingWriter w;
  RunOnRuntime(h.ServeHTTP(w, r));
  return w;
}

constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetrics = "application/openmetrics-text; version=1.0.0; charset=utf-8";
// OpenMetrics has no q and so weighs 1 against 0.5 for plain text: it wins wherever the handler
// permits it.
constexpr std::string_view kAskOpenMetrics = "application/openmetrics-text;version=1.0.0,text/plain;q=0.5";

TEST(ExpositionHandler, FormatByAcceptAndPermission) {
  struct Case {
    bool open_metrics_allowed;
    std::string_view accept;
    std::string_view want_type;
  };
  const Case cases[] = {
      {true, kAskOpenMetrics, kOpenMetrics}, {false, kAskOpenMetrics, kText},   {true, "", kText},
      {true, "text/plain", kText},           {true, "application/json", kText},
  };
  for (const Case& c : cases) {
    auto handler = createMetricsHandler(nullptr, c.open_metrics_allowed, registryWithCounter());
    ASSERT_TRUE(handler.ok()) << handler.error().message();
    RecordingWriter w = serve(**handler, MakeRequest("GET", "/metrics", {}, {{"Accept", c.accept}}));
    SCOPED_TRACE(std::string(c.accept));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), c.want_type);
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
    // The leading newline ties the match to a sample line rather than to HELP or TYPE text.
    // Nothing is required after the 3, so a format that writes 3.0 passes as well.
    EXPECT_THAT(w.body, HasSubstr("\njobs_total 3"));
    // OpenMetrics demands a closing "# EOF" line and the text format has none, so the body is
    // checked independently of its Content-Type.
    if (c.want_type == kOpenMetrics)
      EXPECT_THAT(w.body, EndsWith("# EOF\n"));
    else
      EXPECT_THAT(w.body, Not(HasSubstr("# EOF")));
  }
}

TEST(ExpositionHandler, CompressesWhenGzipIsAccepted) {
  auto handler = createMetricsHandler(nullptr, true, registryWithCounter());
  ASSERT_TRUE(handler.ok());
  RecordingWriter plain = serve(**handler, MakeRequest("GET", "/metrics"));
  // The handler offers only gzip, so gzip is chosen at 0.8 although br carries the implied quality
  // of 1.
  RecordingWriter zipped =
      serve(**handler, MakeRequest("GET", "/metrics", {}, {{"Accept-Encoding", "br, gzip;q=0.8"}}));
  EXPECT_EQ(plain.header.Get("Content-Encoding"), "");
  EXPECT_EQ(zipped.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(zipped.header.Get("Content-Length"), std::to_string(zipped.body.size()));
  // The second scrape also shows the first one in the handler's own counter.
  const std::string body = lib::compress::testing::Gunzip(zipped.body);
  EXPECT_THAT(body, HasSubstr("jobs_total 3\n"));
  EXPECT_THAT(body, HasSubstr("ferni_metrics_handler_requests_total{code=\"200\"} 1\n"));
  // The gauge rises before gathering, so this scrape sees itself; the first one has already left
  // it, which keeps the value at 1.
  EXPECT_THAT(body, HasSubstr("ferni_metrics_handler_requests_in_flight 1\n"));
}

// A collector whose samples a pedantic registry rejects.
class BrokenCollector final : public lib::metrics::Collector {
 public:
  // With no descriptor announced, MustRegister finds nothing to object to; the empty Metric from
  // Collect then makes the gathering fail, which is the moment under test.
  void Describe(std::vector<lib::metrics::DescPtr>&) const override {}
  void Collect(std::vector<lib::metrics::Metric>& out) const override { out.emplace_back(); }
};

TEST(ExpositionHandler, GatheringFailureAnswers500AndLogs) {
  auto registry = registryWithCounter();
  auto broken = std::make_shared<BrokenCollector>();
  registry->MustRegister(broken);
  auto log = std::make_shared<Lines>();
  auto handler = createMetricsHandler(log, true, registry);
  ASSERT_TRUE(handler.ok());
  RecordingWriter w = serve(**handler, MakeRequest("GET", "/metrics"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The final newline is added by WriteError: the text built in serve ends with the error's own
  // message.
  EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\ncollected metric without a descriptor\n");
  EXPECT_THAT(log->lines, ::testing::ElementsAre("error gathering metrics: collected metric without a descriptor"));
  // Reported from the handler itself, not from the logging adapter.
  EXPECT_THAT(log->files.at(0), EndsWith("exposition_handler.cc"));

  // The failed scrape is counted under its status.
  ASSERT_TRUE(registry->Unregister(*broken));
  // With the broken collector gone, the same handler gathers again without being rebuilt, and its
  // answer shows the earlier failure.
  EXPECT_THAT(serve(**handler, MakeRequest("GET", "/metrics")).body,
              HasSubstr("ferni_metrics_handler_requests_total{code=\"500\"} 1\n"));
}

TEST(ExpositionHandler, HandlersOfOneRegistryShareTheirScrapeMetrics) {
  auto registry = registryWithCounter();
  auto first = createMetricsHandler(nullptr, true, registry);
  // Finds the table entry made for first instead of registering the same names again. The
  // differing OpenMetrics flag belongs to the handler, not to the shared metrics.
  auto second = createMetricsHandler(nullptr, false, registry);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok()) << second.error().message();
  serve(**first, MakeRequest("GET", "/metrics"));
  // The scrape went through first, yet second reports it; second's own scrape is not counted until
  // its answer is done.
  EXPECT_THAT(serve(**second, MakeRequest("GET", "/metrics")).body,
              HasSubstr("ferni_metrics_handler_requests_total{code=\"200\"} 1\n"));

  // Another registry counts on its own.
  auto other = createMetricsHandler(nullptr, true, registryWithCounter());
  ASSERT_TRUE(other.ok());
  // A labelled counter has no sample until a status is first used, so the first answer over a
  // fresh registry carries no such line.
  EXPECT_THAT(serve(**other, MakeRequest("GET", "/metrics")).body, Not(HasSubstr("requests_total{")));
}

TEST(ExpositionHandler, ClashingScrapeMetricFails) {
  auto registry = std::make_shared<lib::metrics::Registry>(true);
  // Only the gauge's full name is taken, here spelled in one piece and with another help text. The
  // counter therefore registers first and has to be rolled back.
  registry->MustRegister(std::make_shared<lib::metrics::Gauge>(
      lib::metrics::Opts{.name = "ferni_metrics_handler_requests_in_flight", .help = "Something else."}));
  auto handler = createMetricsHandler(nullptr, true, registry);
  ASSERT_FALSE(handler.ok());
  EXPECT_THAT(handler.error().message(), HasSubstr("registering the scrape gauge"));
  // Nothing half-registered stays behind: the counter's name is free again.
  EXPECT_FALSE(registry->Register(std::make_shared<lib::metrics::CounterVec>(
      lib::metrics::Opts{.name = "ferni_metrics_handler_requests_total",
                         .help = "Total number of metrics scrapes by HTTP status code."},
      std::vector<std::string>{"code"})));
}

}  // namespace
}  // namespace ferni::metrics
