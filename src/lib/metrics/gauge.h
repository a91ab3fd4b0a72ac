// A value that goes up and down; every operation is one atomic step.
#pragma once

#include <atomic>

#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

class Gauge final : public Collector {
 public:
  explicit Gauge(const Opts& opts);
  // A child of a vector: its description and the labels of its samples.
  Gauge(DescPtr desc, std::vector<LabelPair> labels);

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  // Seconds since the Unix epoch, from the process-wide clock.
  void SetToCurrentTime();
  double value() const { return value_.load(std::memory_order_relaxed); }

  Metric snapshot() const;
  void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) const override { out.push_back(snapshot()); }

 private:
  DescPtr desc_;
  std::vector<LabelPair> labels_;
  std::atomic<double> value_{0};
};

}  // namespace ferni::lib::metrics
