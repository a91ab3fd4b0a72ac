// Observations counted into buckets by upper bound, with their sum and count.
// Observe is lock-free: one atomic add on the bucket and one on the sum.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

// Bounds for durations in seconds: 0.005 ... 10.
const std::vector<double>& DefBuckets();
// count bounds: start, start+width, ...
std::vector<double> LinearBuckets(double start, double width, int count);
// count bounds: start, start*factor, ... (start > 0, factor > 1).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

struct HistogramOpts : Opts {
  // Strictly increasing upper bounds; a trailing +Inf is implied and dropped.
  // Empty means DefBuckets().
  std::vector<double> buckets;
};

// Checked bounds shared by a histogram vector's children; aborts on unordered
// bounds.
using BucketBounds = std::shared_ptr<const std::vector<double>>;
BucketBounds MakeBucketBounds(std::vector<double> bounds);
// Aborts when a histogram's description uses the label name "le".
void CheckHistogramLabels(const Desc& desc);

class Histogram final : public Collector {
 public:
  explicit Histogram(const HistogramOpts& opts);
  // A child of a vector: its description, the labels of its samples, its bounds.
  Histogram(DescPtr desc, std::vector<LabelPair> labels, BucketBounds bounds);

  void Observe(double v);

  Metric snapshot() const;
  void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) const override { out.push_back(snapshot()); }

 private:
  DescPtr desc_;
  std::vector<LabelPair> labels_;
  BucketBounds bounds_;
  // One per bound plus the +Inf bucket; not cumulative.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

}  // namespace ferni::lib::metrics
