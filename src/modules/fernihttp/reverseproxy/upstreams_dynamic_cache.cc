/*
 * Keeps lookup results by key behind a reader-writer lock, with separate process-wide tables for
 * SRV and for A and AAAA names. Age is judged when fresh reads an entry, so stale ones stay until
 * replaced, erased, cleared or evicted.
 */
#include "modules/fernihttp/reverseproxy/upstreams_dynamic_cache.h"

#include <mutex>

namespace ferni::fernihttp::reverseproxy {

upstreamLookupCache::Addresses upstreamLookupCache::fresh(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  // With a refresh of 60 seconds, an entry 59 seconds old is served and one of 60 is not.
  if (clock_() - e.freshness >= e.refresh.ToChrono()) return nullptr;
  // Null means a miss to callers, so an entry without addresses answers with an empty list.
  return e.addresses ? e.addresses : std::make_shared<const std::vector<std::string>>();
}

std::optional<upstreamLookupCache::Entry> upstreamLookupCache::get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void upstreamLookupCache::store(const std::string& key, Entry entry, bool evict) {
  std::unique_lock lock(mu_);
  // Replacing a key adds no entry, so nothing has to make room for it.
  if (evict && entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
    entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(key, std::move(entry));
}

void upstreamLookupCache::erase(const std::string& key) {
  std::unique_lock lock(mu_);
  entries_.erase(key);
}

void upstreamLookupCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

size_t upstreamLookupCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// Never destroyed: requests may still read them while the process exits.
upstreamLookupCache& srvCache() {
  static upstreamLookupCache* c = new upstreamLookupCache;
  return *c;
}

upstreamLookupCache& aCache() {
  static upstreamLookupCache* c = new upstreamLookupCache;
  return *c;
}

}  // namespace ferni::fernihttp::reverseproxy
