// A value that only goes up. Inc and Add are lock-free; whole increments go to
// an integer so the common Inc is one atomic add.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

class Counter final : public Collector {
 public:
  explicit Counter(const Opts& opts);
  // A child of a vector: its description and the labels of its samples.
  Counter(DescPtr desc, std::vector<LabelPair> labels);

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Aborts on a negative value: a counter never decreases.
  void Add(double v);
  double value() const;

  Metric snapshot() const;
  void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) const override { out.push_back(snapshot()); }

 private:
  DescPtr desc_;
  std::vector<LabelPair> labels_;
  std::atomic<uint64_t> ints_{0};
  std::atomic<double> fraction_{0};
};

}  // namespace ferni::lib::metrics
