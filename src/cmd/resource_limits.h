// The processor and memory limits of the container that run serves in.
#pragma once

#include <functional>

#include "lib/log/logger.h"

namespace ferni::cmd {

// Reports the processor count that the runtime uses (the usable processors,
// lowered to the container's CPU quota) and the memory limit found; returns
// the operation that undoes the settings made.
std::function<void()> setResourceLimits(const lib::log::Logger& logger);

}  // namespace ferni::cmd
