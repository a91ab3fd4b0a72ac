#include "cmd/resource_limits.h"

#include "lib/async/limits.h"
#include "lib/base/format.h"

namespace ferni::cmd {

std::function<void()> setResourceLimits(const lib::log::Logger& logger) {
  // The runtime sizes its event loops from the usable processors, quota
  // included, when it starts; there is no process-wide setting to change
  // here, only the finding to report.
  std::optional<double> quota = lib::async::CpuQuota();
  if (quota)
    logger.Info(lib::Sprintf("processors: using %d, from the CPU quota of %g", lib::async::UsableCpus(), *quota));
  else
    logger.Info(lib::Sprintf("processors: using %d; no CPU quota", lib::async::UsableCpus()));

  // Memory is allocated directly, without a collector that a soft limit could
  // steer, so the limit is only reported.
  if (std::optional<uint64_t> limit = lib::async::MemoryLimit())
    logger.Named("memlimit").Info(lib::Sprintf("container memory limit: %d bytes", *limit));
  return [] {};
}

}  // namespace ferni::cmd
