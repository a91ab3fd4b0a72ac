// The core's own metrics: the admin endpoint's request counters and the
// reload gauges are process-wide, so their values carry over reloads; every
// configuration generation's registry shows them.
#pragma once

#include <memory>

#include "lib/metrics/counter.h"
#include "lib/metrics/gauge.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/vec.h"

namespace ferni {

struct CoreMetrics {
  std::shared_ptr<lib::metrics::CounterVec> admin_requests;
  std::shared_ptr<lib::metrics::CounterVec> admin_request_errors;
  std::shared_ptr<lib::metrics::Gauge> config_success;
  std::shared_ptr<lib::metrics::Gauge> config_success_time;
};
const CoreMetrics& coreMetrics();

// Registers the collectors every generation's registry has: build
// information, the process, and the core metrics above.
void initMetrics(lib::metrics::Registry& registry);

}  // namespace ferni
