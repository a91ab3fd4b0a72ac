// The process-wide result caches of the DNS upstream sources (one for SRV,
// one for A), kept across configuration reloads. Fresh entries are read
// under a shared lock; a stale key is refreshed by one lookup at a time for
// that key, while lookups of other keys and reads of fresh entries go on:
// no lock is held across a lookup.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/async/single_flight.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/time/duration.h"

namespace ferni::fernihttp::reverseproxy {

class upstreamLookupCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Addresses = std::shared_ptr<const std::vector<std::string>>;

  // An entry is fresh while less than refresh (the interval of the source
  // that stored it) has passed since freshness.
  struct Entry {
    lib::Duration refresh;
    Clock::time_point freshness;
    Addresses addresses;
  };

  // What one refresh gives every caller that waited for it. abandoned: the
  // lookup was cut short by the context of the request that ran it, which
  // says nothing about the name, so the others should ask again.
  struct Refreshed {
    lib::Result<Addresses> addresses = lib::Error("no lookup");
    bool abandoned = false;
  };

  // A new key stored into a cache of this many entries or more first drops one.
  static constexpr size_t kMaxEntries = 100;

  // The entry's addresses while it is fresh, else null.
  Addresses fresh(const std::string& key) const;
  std::optional<Entry> get(const std::string& key) const;
  // With evict, a key that has no entry yet first makes room in a full
  // cache by dropping whichever entry the table yields first.
  void store(const std::string& key, Entry entry, bool evict);
  void erase(const std::string& key);
  void clear();
  size_t size() const;

  // Runs fn() (a Task<Refreshed>) unless a refresh of the same key is
  // running, in which case its result is shared.
  template <class Fn>
  lib::async::Task<Refreshed> refresh(const std::string& key, Fn fn) {
    return flights_.Do(key, std::move(fn));
  }

  Clock::time_point now() const { return clock_(); }
  // Lets tests move time by hand.
  void setClock(Clock::time_point (*clock)()) { clock_ = clock != nullptr ? clock : &Clock::now; }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  lib::async::SingleFlight<std::string, Refreshed> flights_;
  Clock::time_point (*clock_)() = &Clock::now;
};

upstreamLookupCache& srvCache();
upstreamLookupCache& aCache();

}  // namespace ferni::fernihttp::reverseproxy
