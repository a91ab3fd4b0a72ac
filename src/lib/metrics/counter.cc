/*
 * Splits the total over two atomics that value() adds up; an addition changes one of them, so a
 * concurrent reader sees it whole or not at all.
 */
#include "lib/metrics/counter.h"

#include "lib/base/panic.h"

namespace ferni::lib::metrics {

Counter::Counter(const Opts& opts) : desc_(MakeDesc(opts, {})), labels_(desc_->labelPairs({})) {}

Counter::Counter(DescPtr desc, std::vector<LabelPair> labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}

void Counter::Add(double v) {
  if (v < 0) Panic("counter cannot decrease in value");
  // The bound is 2^64, beyond which the cast is undefined. 3 goes to ints_; 2.5 goes to fraction_.
  if (v < 18446744073709551616.0) {
    const auto whole = static_cast<uint64_t>(v);
    if (static_cast<double>(whole) == v) {
      ints_.fetch_add(whole, std::memory_order_relaxed);
      return;
    }
  }
  fraction_.fetch_add(v, std::memory_order_relaxed);
}

double Counter::value() const {
  return fraction_.load(std::memory_order_relaxed) + static_cast<double>(ints_.load(std::memory_order_relaxed));
}

Metric Counter::snapshot() const {
  Metric m;
  m.desc = desc_;
  m.type = MetricType::kCounter;
  m.labels = labels_;
  m.value = value();
  return m;
}

}  // namespace ferni::lib::metrics
