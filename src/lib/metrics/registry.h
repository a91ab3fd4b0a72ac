// A set of collectors gathered together for exposition. Registration checks
// that descriptions are valid and do not clash; a pedantic registry also
// checks at every gathering that each sample matches a registered description.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

class Registry {
 public:
  explicit Registry(bool pedantic = false) : pedantic_(pedantic) {}

  // Fails when a description is invalid, clashes with a registered one, or
  // the same collector (by its descriptions) is registered already.
  Error Register(std::shared_ptr<Collector> collector);
  // As Register, aborting on an error.
  void MustRegister(std::shared_ptr<Collector> collector);
  // Removes a collector registered before; false when it was not.
  bool Unregister(const Collector& collector);

  // Collects every registered collector into families sorted by name, their
  // samples sorted by label values. Problems with single samples leave them
  // out and are returned joined; the families that were fine are still given.
  Error Gather(std::vector<MetricFamily>& out) const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<uint64_t> desc_ids;  // empty for an unchecked collector
  };
  Error describe(const Collector& c, std::vector<DescPtr>& descs) const;

  const bool pedantic_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, const Collector*> by_collector_id_;
  std::unordered_set<uint64_t> desc_ids_;
  std::unordered_map<std::string, uint64_t> dim_hash_by_name_;
};

}  // namespace ferni::lib::metrics
