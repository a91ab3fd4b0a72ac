/*
 * Holds the parts of the metric vectors that need no template: the lookup key, the abort, and the
 * constructors that tell the shared base how to make a child.
 */
#include "lib/metrics/vec.h"

#include "lib/base/panic.h"

namespace ferni::lib::metrics {
namespace vec_detail {

// The view is good only until the next call on the same thread, so a caller that stores the key
// must copy it. ("ab", "c") gives ab, 0xff, c, 0xff.
std::string_view childKey(std::span<const std::string_view> values) {
  // Reused per thread so a lookup of an existing child allocates nothing.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key += v;
    key.push_back('\xff');  // never part of valid UTF-8
  }
  return key;
}

}  // namespace vec_detail

void PanicWithError(const Error& err) { Panic(err.message()); }

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(MakeDesc(opts, std::move(label_names)), [](DescPtr d, std::vector<LabelPair> l) {
        return std::make_unique<Counter>(std::move(d), std::move(l));
      }) {}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(MakeDesc(opts, std::move(label_names)), [](DescPtr d, std::vector<LabelPair> l) {
        return std::make_unique<Gauge>(std::move(d), std::move(l));
      }) {}

HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : MetricVec(MakeDesc(opts, std::move(label_names)),
                [bounds = MakeBucketBounds(opts.buckets)](DescPtr d, std::vector<LabelPair> l) {
                  // The bounds are worked out once per vector and used for every child.
                  return std::make_unique<Histogram>(std::move(d), std::move(l), bounds);
                }) {
  // Runs in the body because it needs the description held by the base.
  CheckHistogramLabels(*desc());
}

}  // namespace ferni::lib::metrics
