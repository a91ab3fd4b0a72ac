// Metrics of a Prometheus-style registry (lib/metrics) in the OTLP data
// model: counters become monotonic cumulative sums, gauges and untyped
// metrics gauges, histograms cumulative explicit-bucket histograms; labels
// become string attributes, help texts descriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lib/base/error.h"
#include "lib/metrics/metric.h"
#include "lib/metrics/registry.h"
#include "lib/otlp/metrics_data.h"

namespace ferni::lib::otlp {

// Cumulative points start at start_unix_nano and are stamped now_unix_nano.
std::vector<Metric> MetricsFromFamilies(const std::vector<metrics::MetricFamily>& families, uint64_t start_unix_nano,
                                        uint64_t now_unix_nano);

// Supplies the metrics of one export. A failure may come with the metrics
// that could be gathered: they are exported and the failure is reported.
struct ProducedMetrics {
  std::vector<ScopeMetrics> scopes;
  Error err;
};
using MetricProducer = std::function<ProducedMetrics()>;

// The registry a producer reads at each collection; null: none (nothing is
// produced).
using RegistrySource = std::function<std::shared_ptr<const metrics::Registry>()>;

// A producer reading the registry source gives under scope. Its cumulative
// points start when it first sees that registry (a new registry starts its
// counts afresh).
MetricProducer RegistryProducer(RegistrySource source, InstrumentationScope scope);

}  // namespace ferni::lib::otlp
