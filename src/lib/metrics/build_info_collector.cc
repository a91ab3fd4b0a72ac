/*
 * Merges both label lists into one description and reports a constant 1 for it on each collection,
 * or nothing if the metric cannot be made.
 */
#include "lib/metrics/build_info_collector.h"

namespace ferni::lib::metrics {

BuildInfoCollector::BuildInfoCollector(const Opts& opts, Labels labels) {
  Labels all = opts.const_labels;
  // A name in both lists stays twice, which Desc records as an error.
  all.insert(all.end(), labels.begin(), labels.end());
  desc_ = std::make_shared<const Desc>(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help,
                                       std::vector<std::string>{}, std::move(all));
}

void BuildInfoCollector::Collect(std::vector<Metric>& out) const {
  if (Result<Metric> m = MakeConstMetric(desc_, MetricType::kGauge, 1); m) out.push_back(std::move(*m));
}

}  // namespace ferni::lib::metrics
