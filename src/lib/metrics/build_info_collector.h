// A gauge fixed at 1 whose labels describe the build (version, checksum, ...).
#pragma once

#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

class BuildInfoCollector final : public Collector {
 public:
  // opts names the gauge and gives its help; `labels` are its labels.
  BuildInfoCollector(const Opts& opts, Labels labels);

  void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) const override;

 private:
  DescPtr desc_;
};

}  // namespace ferni::lib::metrics
