/*
 * Builds gauges and copies their atomic value into a sample at collection.
 */
#include "lib/metrics/gauge.h"

#include "lib/time/clock.h"

namespace ferni::lib::metrics {

// desc_ is declared before labels_, so it is already set when read here.
Gauge::Gauge(const Opts& opts) : desc_(MakeDesc(opts, {})), labels_(desc_->labelPairs({})) {}

Gauge::Gauge(DescPtr desc, std::vector<LabelPair> labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}

void Gauge::SetToCurrentTime() { Set(Now().UnixSecondsFloat()); }

Metric Gauge::snapshot() const {
  Metric m;
  m.desc = desc_;
  m.type = MetricType::kGauge;
  m.labels = labels_;
  m.value = value();
  return m;
}

}  // namespace ferni::lib::metrics
