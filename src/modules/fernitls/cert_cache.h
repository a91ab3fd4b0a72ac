// The one certificate cache of the process: made by the first TLS app that
// provisions, reconfigured by every later one, and dropped when a
// configuration without a TLS app replaces one with it.
#pragma once

#include <memory>

#include "morvane/cache.h"

namespace ferni::fernitls {

// Reconfigures the cache with options, or makes it (starting its
// maintenance) when there is none; gives the cache.
std::shared_ptr<morvane::Cache> setUpCertCache(morvane::CacheOptions options);
// The cache, or null.
std::shared_ptr<morvane::Cache> certCache();
// Stops the cache's maintenance, waiting for it (blocks: never on an event
// loop), and forgets the cache. Handshakes that still hold it can look
// certificates up.
void dropCertCache();

}  // namespace ferni::fernitls
