/*
 * Checks the bridge against real registry metrics rather than hand-built families. One test
 * gathers a fixture with a counter vector, a gauge and a histogram and inspects the converted
 * points. The other drives a producer through a steady registry, a replaced one and none at all,
 * watching the start time of its counter points.
 */
#include "lib/otlp/registry_bridge.h"

#include <gtest/gtest.h>

#include "lib/metrics/counter.h"
#include "lib/metrics/gauge.h"
#include "lib/metrics/histogram.h"
#include "lib/metrics/vec.h"

namespace ferni::lib::otlp {
namespace {

// The result points into the given vector, which must outlive it; null means no metric has that
// name.
const Metric* Find(const std::vector<Metric>& ms, std::string_view name) {
  for (const Metric& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}

// Expects string values, which is what labels turn into; std::get throws for another type.
std::string Attr(const std::vector<KeyValue>& attrs, std::string_view key) {
  for (const KeyValue& kv : attrs)
    if (kv.key == key) return std::get<std::string>(kv.value);
  return "<none>";
}

// Both tests rely on the exact values set here.
struct Fixture {
  std::shared_ptr<metrics::Registry> reg = std::make_shared<metrics::Registry>();
  std::shared_ptr<metrics::CounterVec> requests;
  std::shared_ptr<metrics::Gauge> temp;
  std::shared_ptr<metrics::Histogram> latency;

  Fixture() {
    requests = std::make_shared<metrics::CounterVec>(metrics::Opts{"app", "", "requests_total", "Requests.", {}},
                                                     std::vector<std::string>{"code"});
    temp = std::make_shared<metrics::Gauge>(metrics::Opts{"app", "", "temperature", "Degrees.", {}});
    metrics::HistogramOpts ho;
    ho.name = "latency_seconds";
    ho.help = "Latency.";
    ho.buckets = {1, 2};
    latency = std::make_shared<metrics::Histogram>(ho);
    reg->MustRegister(requests);
    reg->MustRegister(temp);
    reg->MustRegister(latency);
    requests->WithLabelValues("200").Add(3);
    requests->WithLabelValues("404").Inc();
    temp->Set(-4.5);
    // With bounds 1 and 2, one value falls in the first bucket, two in the second and one above;
    // the sum is 8.5.
    for (double v : {0.5, 1.5, 1.5, 5.0}) latency->Observe(v);
  }
};

TEST(RegistryBridge, ConvertsCountersGaugesAndHistograms) {
  Fixture f;
  std::vector<metrics::MetricFamily> families;
  // An Error converts to true when it is set, so false means success.
  ASSERT_FALSE(f.reg->Gather(families));
  // Small, distinct times show at once if start and now are swapped.
  const std::vector<Metric> ms = MetricsFromFamilies(families, 10, 20);
  ASSERT_EQ(ms.size(), 3u);

  const Metric* req = Find(ms, "app_requests_total");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->description, "Requests.");
  const Sum& sum = std::get<Sum>(req->data);
  EXPECT_TRUE(sum.is_monotonic);
  EXPECT_EQ(sum.temporality, Temporality::kCumulative);
  ASSERT_EQ(sum.data_points.size(), 2u);
  for (const NumberDataPoint& p : sum.data_points) {
    EXPECT_EQ(p.start_time_unix_nano, 10u);
    EXPECT_EQ(p.time_unix_nano, 20u);
    // Points are told apart by label, so the test does not depend on their order.
    EXPECT_EQ(std::get<double>(p.value), Attr(p.attributes, "code") == "200" ? 3.0 : 1.0);
  }

  const Gauge& gauge = std::get<Gauge>(Find(ms, "app_temperature")->data);
  ASSERT_EQ(gauge.data_points.size(), 1u);
  EXPECT_EQ(std::get<double>(gauge.data_points[0].value), -4.5);
  // Gauge points carry no start time, so the field keeps its zero.
  EXPECT_EQ(gauge.data_points[0].start_time_unix_nano, 0u);

  const Histogram& h = std::get<Histogram>(Find(ms, "latency_seconds")->data);
  EXPECT_EQ(h.temporality, Temporality::kCumulative);
  ASSERT_EQ(h.data_points.size(), 1u);
  const HistogramDataPoint& p = h.data_points[0];
  EXPECT_EQ(p.count, 4u);
  EXPECT_EQ(*p.sum, 8.5);
  EXPECT_EQ(p.explicit_bounds, (std::vector<double>{1, 2}));
  // Per bucket, not cumulative: (-inf,1] (1,2] (2,+inf)
  EXPECT_EQ(p.bucket_counts, (std::vector<uint64_t>{1, 2, 1}));
}

TEST(RegistryBridge, ProducerFollowsItsSourceAndRestartsWithANewRegistry) {
  Fixture a;
  std::shared_ptr<const metrics::Registry> current = a.reg;
  // The lambda captures current by reference, so assigning to it below switches the registry the
  // producer sees.
  MetricProducer produce = RegistryProducer([&] { return current; }, InstrumentationScope{"scope", "1"});

  ProducedMetrics first = produce();
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.scopes.size(), 1u);
  EXPECT_EQ(first.scopes[0].scope.name, "scope");
  const uint64_t start = std::get<Sum>(Find(first.scopes[0].metrics, "app_requests_total")->data)
                             .data_points[0]
                             .start_time_unix_nano;
  ProducedMetrics again = produce();
  EXPECT_EQ(std::get<Sum>(Find(again.scopes[0].metrics, "app_requests_total")->data).data_points[0].start_time_unix_nano,
            start);

  // The first fixture is still alive, so the new registry is sure to have a different address.
  Fixture b;
  current = b.reg;
  ProducedMetrics other = produce();
  // Not strictly greater, since both first sightings may fall on the same clock reading.
  EXPECT_GE(std::get<Sum>(Find(other.scopes[0].metrics, "app_requests_total")->data).data_points[0].start_time_unix_nano,
            start);

  // With no registry the producer returns before gathering, so there is not even an empty scope.
  current = nullptr;
  EXPECT_TRUE(produce().scopes.empty());
}

}  // namespace
}  // namespace ferni::lib::otlp
