// Collected samples: what a collector produces at scrape time and what the
// registry gathers into families for exposition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/metrics/desc.h"

namespace ferni::lib::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// The word the text formats use for a type ("counter", "gauge", ...).
const char* MetricTypeName(MetricType t);

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One sample of one metric: a value, or a histogram's buckets, sum and count.
struct Metric {
  DescPtr desc;
  MetricType type = MetricType::kUntyped;
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counter, gauge, untyped
  // Histogram only; the +Inf bucket is implied by count.
  std::vector<Bucket> buckets;
  double sum = 0;
  uint64_t count = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// Something that produces metrics at scrape time. Describe announces every
// description its metrics may carry (announcing none makes an unchecked
// collector); Collect may be called from several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<DescPtr>& out) const = 0;
  virtual void Collect(std::vector<Metric>& out) const = 0;
};

// A sample built on the spot, for collectors that compute values at scrape
// time. `label_values` follow the description's variable labels.
Result<Metric> MakeConstMetric(const DescPtr& desc, MetricType type, double value,
                               std::span<const std::string_view> label_values = {});

}  // namespace ferni::lib::metrics
