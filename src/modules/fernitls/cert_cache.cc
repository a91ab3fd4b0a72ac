/*
 * A reader-writer lock guards one process-wide cache pointer: setUpCertCache makes or reconfigures
 * the cache under the exclusive lock, and certCache copies the pointer under the shared one.
 */
#include "modules/fernitls/cert_cache.h"

#include <mutex>
#include <shared_mutex>

namespace ferni::fernitls {

namespace {

struct ProcessCache {
  std::shared_mutex mu;
  std::shared_ptr<morvane::Cache> cache;
};

ProcessCache& processCache() {
  // Never deleted, so threads still running at process exit can use it.
  static ProcessCache* c = new ProcessCache;
  return *c;
}

}  // namespace

std::shared_ptr<morvane::Cache> setUpCertCache(morvane::CacheOptions options) {
  ProcessCache& pc = processCache();
  std::unique_lock lock(pc.mu);
  if (pc.cache) {
    pc.cache->SetOptions(std::move(options));
  } else {
    pc.cache = morvane::NewCache(std::move(options));
  }
  return pc.cache;
}

std::shared_ptr<morvane::Cache> certCache() {
  ProcessCache& pc = processCache();
  std::shared_lock lock(pc.mu);
  return pc.cache;
}

void dropCertCache() {
  ProcessCache& pc = processCache();
  std::shared_ptr<morvane::Cache> cache = certCache();
  if (!cache) return;
  // Stop blocks, so it runs before the exclusive lock is taken and readers are not held up.
  cache->Stop();
  std::unique_lock lock(pc.mu);
  // A configuration that came meanwhile may have made a new one.
  if (pc.cache == cache) pc.cache.reset();
}

}  // namespace ferni::fernitls
