/*
 * Holds one tracer provider and its user count behind a mutex. A successful get adds a user and a
 * cleanup removes one; the cleanup that brings the count to zero flushes, shuts down and drops the
 * provider. Gets and cleanups must therefore pair up.
 */
#include "modules/fernihttp/tracing/tracer_provider.h"

#include <mutex>

#include "lib/base/format.h"
#include "lib/log/field.h"

namespace ferni::fernihttp::tracing {
namespace {

struct ProviderRecord {
  std::mutex mu;
  std::shared_ptr<lib::trace::TracerProvider> provider;
  size_t count = 0;
};

ProviderRecord& record() {
  static ProviderRecord r;
  return r;
}

}  // namespace

lib::Result<std::shared_ptr<lib::trace::TracerProvider>> getTracerProvider(const ProviderOptionsFunc& make_options) {
  ProviderRecord& r = record();
  // Held while make_options runs, so two first users cannot both build a provider. make_options
  // must not call back into these functions, as the mutex is not recursive.
  std::lock_guard lock(r.mu);
  if (!r.provider) {
    lib::Result<lib::trace::TracerProviderOptions> opts = make_options();
    if (!opts.ok()) return opts.error();
    r.provider = lib::trace::TracerProvider::New(std::move(*opts));
  }
  ++r.count;
  return r.provider;
}

lib::Error cleanupTracerProvider(const lib::log::Logger& logger) {
  ProviderRecord& r = record();
  std::lock_guard lock(r.mu);
  if (r.count > 0) --r.count;
  if (r.count != 0 || !r.provider) return {};
  // A failed flush is only logged, so that the shutdown still takes place.
  if (lib::Error err = r.provider->ForceFlush()) logger.Error("forcing flush", lib::log::Err(err));
  lib::Error err = r.provider->Shutdown();
  r.provider.reset();
  if (err) return lib::Errorf("tracerProvider shutdown error: %w", err);
  return {};
}

size_t tracerProviderUsers() {
  ProviderRecord& r = record();
  std::lock_guard lock(r.mu);
  return r.count;
}

}  // namespace ferni::fernihttp::tracing
