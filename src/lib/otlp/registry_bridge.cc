/*
 * Turns gathered registry families into OTLP metrics and wraps that in a producer that can be
 * called for each export. The producer asks its source for the current registry, settles the start
 * time for it, gathers, and converts the families under one scope. The start time is state kept
 * between calls and guarded by a mutex; the conversion itself keeps none.
 */
#include "lib/otlp/registry_bridge.h"

#include <algorithm>
#include <mutex>

#include "lib/time/clock.h"

namespace ferni::lib::otlp {
namespace {

std::vector<KeyValue> attributesOf(const metrics::Metric& m) {
  std::vector<KeyValue> out;
  out.reserve(m.labels.size());
  for (const metrics::LabelPair& l : m.labels) out.push_back(KeyValue{l.name, l.value});
  return out;
}

// Registry buckets are cumulative, OTLP ones are not, so each count is the difference from the one
// before. Cumulative 1 and 3 with a total of 4 become 1, 2, 1.
HistogramDataPoint histogramPoint(const metrics::Metric& m, uint64_t start, uint64_t now) {
  HistogramDataPoint p;
  p.attributes = attributesOf(m);
  p.start_time_unix_nano = start;
  p.time_unix_nano = now;
  p.count = m.count;
  p.sum = m.sum;
  p.explicit_bounds.reserve(m.buckets.size());
  // One more count than bounds: the last bucket holds what lies above the highest bound.
  p.bucket_counts.reserve(m.buckets.size() + 1);
  uint64_t below = 0;
  for (const metrics::Bucket& b : m.buckets) {
    p.explicit_bounds.push_back(b.upper_bound);
    // Cumulative counts never decrease, but a snapshot taken while
    // observations land may be torn; never let a bucket go negative.
    p.bucket_counts.push_back(b.cumulative_count >= below ? b.cumulative_count - below : 0);
    // Keeping the maximum stops a dip from being counted twice: cumulative 5, 3 and a total of 6
    // give 5, 0, 1.
    below = std::max(below, b.cumulative_count);
  }
  p.bucket_counts.push_back(m.count >= below ? m.count - below : 0);
  return p;
}

}  // namespace

std::vector<Metric> MetricsFromFamilies(const std::vector<metrics::MetricFamily>& families, uint64_t start_unix_nano,
                                        uint64_t now_unix_nano) {
  std::vector<Metric> out;
  out.reserve(families.size());
  for (const metrics::MetricFamily& fam : families) {
    Metric metric;
    metric.name = fam.name;
    metric.description = fam.help;
    // Leaves the start time unset, as gauges have none; the counter case adds it.
    auto number = [&](const metrics::Metric& m) {
      NumberDataPoint p;
      p.attributes = attributesOf(m);
      p.time_unix_nano = now_unix_nano;
      p.value = m.value;
      return p;
    };
    switch (fam.type) {
      case metrics::MetricType::kCounter: {
        Sum sum;
        sum.temporality = Temporality::kCumulative;
        sum.is_monotonic = true;
        for (const metrics::Metric& m : fam.metrics) {
          NumberDataPoint p = number(m);
          p.start_time_unix_nano = start_unix_nano;
          sum.data_points.push_back(std::move(p));
        }
        metric.data = std::move(sum);
        break;
      }
      case metrics::MetricType::kHistogram: {
        Histogram h;
        h.temporality = Temporality::kCumulative;
        for (const metrics::Metric& m : fam.metrics)
          h.data_points.push_back(histogramPoint(m, start_unix_nano, now_unix_nano));
        metric.data = std::move(h);
        break;
      }
      case metrics::MetricType::kGauge:
      case metrics::MetricType::kUntyped: {
        Gauge g;
        for (const metrics::Metric& m : fam.metrics) g.data_points.push_back(number(m));
        metric.data = std::move(g);
        break;
      }
    }
    out.push_back(std::move(metric));
  }
  return out;
}

MetricProducer RegistryProducer(RegistrySource source, InstrumentationScope scope) {
  struct State {
    std::mutex mu;
    const metrics::Registry* seen = nullptr;
    uint64_t start = 0;
  };
  // Shared because std::function needs a copyable callable and a mutex is not; copies of the
  // producer then also agree on the start time.
  auto state = std::make_shared<State>();
  return [source = std::move(source), scope = std::move(scope), state]() {
    ProducedMetrics out;
    // Holding the pointer keeps the registry alive through Gather even if the source switches
    // meanwhile.
    std::shared_ptr<const metrics::Registry> reg = source ? source() : nullptr;
    if (!reg) return out;
    const auto now = static_cast<uint64_t>(Now().UnixNano());
    uint64_t start;
    {
      std::lock_guard lock(state->mu);
      if (state->seen != reg.get()) {
        state->seen = reg.get();
        state->start = now;
      }
      // Copied out under the lock, so gathering and converting run without it.
      start = state->start;
    }
    std::vector<metrics::MetricFamily> families;
    // The error does not end the call: families that were gathered are still converted.
    out.err = reg->Gather(families);
    ScopeMetrics sm;
    sm.scope = scope;
    sm.metrics = MetricsFromFamilies(families, start, now);
    // Without any metrics the scope is left out altogether.
    if (!sm.metrics.empty()) out.scopes.push_back(std::move(sm));
    return out;
  };
}

}  // namespace ferni::lib::otlp
