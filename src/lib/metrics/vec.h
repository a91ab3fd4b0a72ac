// Metrics partitioned by label values. A child is made once per tuple of
// values and lives as long as its vector, so a caller may keep the reference
// WithLabelValues returns and update it without any lookup or lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "lib/metrics/counter.h"
#include "lib/metrics/gauge.h"
#include "lib/metrics/histogram.h"

namespace ferni::lib::metrics {

namespace vec_detail {
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The lookup key of a tuple of label values, built in a per-thread buffer.
std::string_view childKey(std::span<const std::string_view> values);
}  // namespace vec_detail

template <class T>
class MetricVec : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<T>(DescPtr, std::vector<LabelPair>)>;

  MetricVec(DescPtr desc, Factory factory) : desc_(std::move(desc)), factory_(std::move(factory)) {}

  // The child for these values (in the order of the label names), made on
  // first use; an error for a wrong count or invalid UTF-8.
  Result<T*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_->variableLabels().size()) return desc_->checkLabelValues(values);
    const std::string_view key = vec_detail::childKey(values);
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return it->second.get();
    }
    if (Error err = desc_->checkLabelValues(values)) return err;
    std::unique_lock lock(mu_);
    auto [it, inserted] = children_.try_emplace(std::string(key));
    if (inserted) it->second = factory_(desc_, desc_->labelPairs(values));
    return it->second.get();
  }

  // As GetMetricWithLabelValues, aborting on an error.
  T& WithLabelValues(std::span<const std::string_view> values) {
    Result<T*> r = GetMetricWithLabelValues(values);
    if (!r) panicOn(r.error());
    return **r;
  }
  template <class... S>
    requires(std::is_convertible_v<const S&, std::string_view> && ...)
  T& WithLabelValues(const S&... values) {
    const std::string_view v[] = {std::string_view(values)..., std::string_view()};
    return WithLabelValues(std::span<const std::string_view>(v, sizeof...(S)));
  }

  const DescPtr& desc() const { return desc_; }

  void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) const override {
    std::shared_lock lock(mu_);
    for (const auto& [key, child] : children_) out.push_back(child->snapshot());
  }

 private:
  [[noreturn]] static void panicOn(const Error& err);

  DescPtr desc_;
  Factory factory_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<T>, vec_detail::KeyHash, std::equal_to<>> children_;
};

[[noreturn]] void PanicWithError(const Error& err);
template <class T>
void MetricVec<T>::panicOn(const Error& err) {
  PanicWithError(err);
}

class CounterVec final : public MetricVec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);
};

}  // namespace ferni::lib::metrics
