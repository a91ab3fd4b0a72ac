/*
 * Checks the exposition writers end to end: collectors are registered, gathered and encoded, and
 * the text is compared with the expected bytes, so registry ordering and collector arithmetic are
 * covered along with formatting. A shared fixture feeds the same data to both formats, which shows
 * their differences side by side. Escaping, special values and empty histograms use registries of
 * their own, while negotiation is tested from header strings alone.
 */
#include <gtest/gtest.h>

#include "lib/metrics/exposition.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/vec.h"

namespace ferni::lib::metrics {
namespace {

// A gather error is reported but does not stop the helper, so whatever families were filled are
// still encoded. Setting just the kind leaves content_type at its text default even for
// OpenMetrics; the tests compare the body alone.
std::string gatherAs(const Registry& reg, FormatKind kind) {
  std::vector<MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(fams));
  std::string out;
  Encode(out, fams, Format{kind});
  return out;
}

// Collectors are registered in a different order from their names, and children are created out of
// label order, so the expected texts also pin the sorting: families by name, samples by code
// before path.
class ExpositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto requests = std::make_shared<CounterVec>(
        Opts{"ferni", "admin", "http_requests_total", "Counter of requests.", {}}, std::vector<std::string>{"path", "code"});
    requests->WithLabelValues("/load", "200").Inc();
    requests->WithLabelValues("/config/", "404").Add(2);
    requests->WithLabelValues("/config/", "200").Add(1.5);
    auto up = std::make_shared<Gauge>(Opts{"", "", "up", "Whether it is up.", {{"zone", "a"}}});
    up->Set(1);
    HistogramOpts ho;
    ho.name = "size_bytes";
    ho.help = "Sizes.";
    ho.buckets = ExponentialBuckets(256, 4, 3);
    auto sizes = std::make_shared<HistogramVec>(ho, std::vector<std::string>{"method"});
    // With bounds 256, 1024 and 4096, the value 256 falls in its own bucket because bounds are
    // inclusive, and 5000 and 1e7 exceed them all. Cumulative counts are therefore 2, 3, 3 and 5,
    // and the sum is 10005566.
    for (double v : {10.0, 256.0, 300.0, 5000.0, 1e7}) sizes->WithLabelValues("GET").Observe(v);
    reg.MustRegister(requests);
    reg.MustRegister(up);
    reg.MustRegister(sizes);
  }
  Registry reg{true};
};

// Labels are sorted by name, so code precedes path, but le comes last although it sorts before
// method.
TEST_F(ExpositionTest, TextFormat) {
  EXPECT_EQ(gatherAs(reg, FormatKind::kText),
            "# HELP ferni_admin_http_requests_total Counter of requests.\n"
            "# TYPE ferni_admin_http_requests_total counter\n"
            "ferni_admin_http_requests_total{code=\"200\",path=\"/config/\"} 1.5\n"
            "ferni_admin_http_requests_total{code=\"200\",path=\"/load\"} 1\n"
            "ferni_admin_http_requests_total{code=\"404\",path=\"/config/\"} 2\n"
            "# HELP size_bytes Sizes.\n"
            "# TYPE size_bytes histogram\n"
            "size_bytes_bucket{method=\"GET\",le=\"256\"} 2\n"
            "size_bytes_bucket{method=\"GET\",le=\"1024\"} 3\n"
            "size_bytes_bucket{method=\"GET\",le=\"4096\"} 3\n"
            "size_bytes_bucket{method=\"GET\",le=\"+Inf\"} 5\n"
            "size_bytes_sum{method=\"GET\"} 1.0005566e+07\n"
            "size_bytes_count{method=\"GET\"} 5\n"
            "# HELP up Whether it is up.\n"
            "# TYPE up gauge\n"
            "up{zone=\"a\"} 1\n");
}

// Unlike in the text format, the counter's name in HELP and TYPE drops _total while its samples
// keep it, and whole values and bounds gain a ".0". Bucket and total counts stay plain integers,
// and the sum keeps its exponent form.
TEST_F(ExpositionTest, OpenMetricsFormat) {
  EXPECT_EQ(gatherAs(reg, FormatKind::kOpenMetrics),
            "# HELP ferni_admin_http_requests Counter of requests.\n"
            "# TYPE ferni_admin_http_requests counter\n"
            "ferni_admin_http_requests_total{code=\"200\",path=\"/config/\"} 1.5\n"
            "ferni_admin_http_requests_total{code=\"200\",path=\"/load\"} 1.0\n"
            "ferni_admin_http_requests_total{code=\"404\",path=\"/config/\"} 2.0\n"
            "# HELP size_bytes Sizes.\n"
            "# TYPE size_bytes histogram\n"
            "size_bytes_bucket{method=\"GET\",le=\"256.0\"} 2\n"
            "size_bytes_bucket{method=\"GET\",le=\"1024.0\"} 3\n"
            "size_bytes_bucket{method=\"GET\",le=\"4096.0\"} 3\n"
            "size_bytes_bucket{method=\"GET\",le=\"+Inf\"} 5\n"
            "size_bytes_sum{method=\"GET\"} 1.0005566e+07\n"
            "size_bytes_count{method=\"GET\"} 5\n"
            "# HELP up Whether it is up.\n"
            "# TYPE up gauge\n"
            "up{zone=\"a\"} 1.0\n"
            "# EOF\n");
}

// Label values escape backslash, quote and newline, whereas help in the text format leaves quotes
// alone. Negative zero prints as 0, and infinity and NaN as +Inf and NaN.
TEST(Exposition, EscapingAndSpecialValues) {
  Registry reg;
  auto g = std::make_shared<GaugeVec>(Opts{"", "", "odd", "Back\\slash, \"quote\" and\nnewline.", {}},
                                      std::vector<std::string>{"v"});
  g->WithLabelValues("a\\b\"c\nd").Set(-0.0);
  g->WithLabelValues("inf").Set(INFINITY);
  g->WithLabelValues("nan").Set(NAN);
  g->WithLabelValues("small").Set(1e-7);
  reg.MustRegister(g);
  EXPECT_EQ(gatherAs(reg, FormatKind::kText),
            "# HELP odd Back\\\\slash, \"quote\" and\\nnewline.\n"
            "# TYPE odd gauge\n"
            "odd{v=\"a\\\\b\\\"c\\nd\"} 0\n"
            "odd{v=\"inf\"} +Inf\n"
            "odd{v=\"nan\"} NaN\n"
            "odd{v=\"small\"} 1e-07\n");
  // OpenMetrics escapes quotes in help text too.
  EXPECT_NE(gatherAs(reg, FormatKind::kOpenMetrics).find("# HELP odd Back\\\\slash, \\\"quote\\\" and\\nnewline.\n"),
            std::string::npos);
}

// Empty buckets select the default bounds, 0.005 to 10. A histogram with no observations still
// writes its buckets, sum and count, as zeros.
TEST(Exposition, DefaultBucketsAndEmptyHistogram) {
  Registry reg;
  auto h = std::make_shared<Histogram>(HistogramOpts{{"", "", "d_seconds", "D.", {}}, {}});
  reg.MustRegister(h);
  const std::string text = gatherAs(reg, FormatKind::kText);
  EXPECT_NE(text.find("d_seconds_bucket{le=\"0.005\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_seconds_bucket{le=\"10\"} 0\nd_seconds_bucket{le=\"+Inf\"} 0\nd_seconds_sum 0\n"
                      "d_seconds_count 0\n"),
            std::string::npos)
      << text;
}

TEST(Exposition, Negotiate) {
  struct Case {
    std::string_view accept;
    bool allow;
    FormatKind want;
    std::string_view content_type;
  };
  // An empty header, wildcards and malformed ranges match neither format and end at the text
  // default. The 2.0.0 case shows an unsupported version giving way to the next range, and the q=0
  // case does so for a refused one.
  const Case cases[] = {
      {"", true, FormatKind::kText, Format::kTextContentType},
      {"*/*", true, FormatKind::kText, Format::kTextContentType},
      {"application/openmetrics-text; version=1.0.0", true, FormatKind::kOpenMetrics,
       Format::kOpenMetrics100ContentType},
      {"application/openmetrics-text; version=1.0.0", false, FormatKind::kText, Format::kTextContentType},
      {"application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1", true,
       FormatKind::kOpenMetrics, Format::kOpenMetrics001ContentType},
      {"text/plain;q=0.5, application/openmetrics-text", true, FormatKind::kOpenMetrics,
       Format::kOpenMetrics100ContentType},
      {"application/openmetrics-text; version=2.0.0, text/plain", true, FormatKind::kText,
       Format::kTextContentType},
      {"application/openmetrics-text;q=0, text/plain;q=0.1", true, FormatKind::kText, Format::kTextContentType},
      {"Application/OpenMetrics-Text", true, FormatKind::kOpenMetrics, Format::kOpenMetrics100ContentType},
      {"garbage,,;", true, FormatKind::kText, Format::kTextContentType},
  };
  for (const Case& c : cases) {
    const Format f = NegotiateFormat(c.accept, c.allow);
    EXPECT_EQ(f.kind, c.want) << c.accept;
    EXPECT_EQ(f.content_type, c.content_type) << c.accept;
  }
}

}  // namespace
}  // namespace ferni::lib::metrics
