// The one tracer provider of the process: made by the first tracing handler
// provisioned, shared by every other, kept across configuration reloads,
// and flushed and shut down when the last handler using it is cleaned up.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "lib/base/error.h"
#include "lib/log/logger.h"
#include "lib/trace/provider.h"

namespace ferni::fernihttp::tracing {

// Builds the options of a new provider; called only when none exists.
using ProviderOptionsFunc = std::function<lib::Result<lib::trace::TracerProviderOptions>()>;

// The process's provider (made with make_options when there is none), with
// one more user counted. On error nothing is counted.
lib::Result<std::shared_ptr<lib::trace::TracerProvider>> getTracerProvider(const ProviderOptionsFunc& make_options);

// One user fewer; the last one flushes the provider and shuts it down. The
// provider is forgotten afterwards even when its shut-down failed: a
// shut-down provider exports nothing, so the next user gets a new one.
lib::Error cleanupTracerProvider(const lib::log::Logger& logger);

// The number of users counted (for tests).
size_t tracerProviderUsers();

}  // namespace ferni::fernihttp::tracing
