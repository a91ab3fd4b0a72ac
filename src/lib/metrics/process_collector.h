// Metrics of the running process read from /proc at scrape time: CPU seconds,
// memory, file descriptors and start time. A value that cannot be read is
// left out of that scrape.
#pragma once

#include <string>

#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

class ProcessCollector final : public Collector {
 public:
  // Names are prefixed with "<ns>_" when ns is given: process_cpu_seconds_total, ...
  explicit ProcessCollector(std::string ns = {});

  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Metric>& out) const override;

 private:
  DescPtr cpu_total_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_;
};

}  // namespace ferni::lib::metrics
