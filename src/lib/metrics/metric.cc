/*
 * Maps metric types to their words in the text formats, and builds single samples once their
 * description and label values have passed.
 */
#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

const char* MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

Result<Metric> MakeConstMetric(const DescPtr& desc, MetricType type, double value,
                               std::span<const std::string_view> label_values) {
  if (desc->error()) return desc->error();
  // This check must precede labelPairs, which relies on the count of values already matching.
  if (Error err = desc->checkLabelValues(label_values)) return err;
  Metric m;
  m.desc = desc;
  m.type = type;
  m.labels = desc->labelPairs(label_values);
  m.value = value;
  return m;
}

}  // namespace ferni::lib::metrics
