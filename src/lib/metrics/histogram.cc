/*
 * Counts observations into per-bucket atomics and turns them into cumulative samples at
 * collection. Bounds are checked and normalized once, then shared read-only, with one extra
 * counter after the last bound for larger values. Observing touches just one bucket and the sum,
 * leaving the running totals to the snapshot, so readers and writers need no lock.
 */
#include "lib/metrics/histogram.h"

#include <algorithm>
#include <cmath>

#include "lib/base/format.h"
#include "lib/base/panic.h"

namespace ferni::lib::metrics {

const std::vector<double>& DefBuckets() {
  static const std::vector<double> kBounds = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return kBounds;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) Panic("LinearBuckets needs a positive count");
  std::vector<double> out(count);
  for (int i = 0; i < count; ++i) out[i] = start + width * i;
  return out;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) Panic("ExponentialBuckets needs a positive count");
  if (start <= 0) Panic("ExponentialBuckets needs a positive start value");
  if (factor <= 1) Panic("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> out(count);
  for (int i = 0; i < count; ++i, start *= factor) out[i] = start;
  return out;
}

BucketBounds MakeBucketBounds(std::vector<double> bounds) {
  // Defaults are filled in first, because back() needs a non-empty list. A lone +Inf leaves no
  // bounds, and everything is then counted in the implied bucket.
  if (bounds.empty()) bounds = DefBuckets();
  if (std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  // The negated test rejects equal bounds and also a NaN beside another bound; the binary search
  // in Observe needs a sorted list.
  for (size_t i = 1; i < bounds.size(); ++i) {
    if (!(bounds[i] > bounds[i - 1]))
      Panic(Sprintf("histogram buckets must be in increasing order: %f >= %f", bounds[i - 1], bounds[i]));
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

void CheckHistogramLabels(const Desc& desc) {
  auto is_le = [](std::string_view n) { return n == "le"; };
  bool found = std::any_of(desc.variableLabels().begin(), desc.variableLabels().end(), is_le);
  for (const LabelPair& l : desc.constLabels()) found = found || is_le(l.name);
  if (found) Panic("\"le\" is not allowed as label name in histograms");
}

Histogram::Histogram(const HistogramOpts& opts)
    : Histogram(MakeDesc(opts, {}), {}, MakeBucketBounds(opts.buckets)) {
  // The description is created within the delegated call, so the labels can be computed only once
  // desc_ is set.
  labels_ = desc_->labelPairs({});
}

Histogram::Histogram(DescPtr desc, std::vector<LabelPair> labels, BucketBounds bounds)
    : desc_(std::move(desc)),
      labels_(std::move(labels)),
      bounds_(std::move(bounds)),
      counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  CheckHistogramLabels(*desc_);
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound not below v, so bounds are inclusive: with 256, 1024 and
  // 4096, the value 256 goes to index 0, 300 to 1 and 5000 to 3. A NaN also makes the sum NaN from
  // then on.
  const std::vector<double>& b = *bounds_;
  // NaN lands in the +Inf bucket.
  size_t i = std::isnan(v) ? b.size() : std::lower_bound(b.begin(), b.end(), v) - b.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Metric Histogram::snapshot() const {
  Metric m;
  m.desc = desc_;
  m.type = MetricType::kHistogram;
  m.labels = labels_;
  const std::vector<double>& b = *bounds_;
  m.buckets.resize(b.size());
  uint64_t total = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    m.buckets[i] = {b[i], total};
  }
  // The count is derived from the buckets so the two always agree within a
  // sample; only the sum may trail an observation in progress.
  m.count = total + counts_[b.size()].load(std::memory_order_relaxed);
  m.sum = sum_.load(std::memory_order_relaxed);
  return m;
}

}  // namespace ferni::lib::metrics
