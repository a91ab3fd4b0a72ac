// UsagePool: a process-wide, reference-counted map for values that must
// outlive a configuration reload (listeners, log writers, databases). While
// the old configuration holds a value and the new one asks for the same key,
// both share it; the value is destroyed when its last user lets it go.
//
// Every LoadOrNew or LoadOrStore that succeeds must be matched by exactly one
// Delete of the same key once its caller is done with the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/base/error.h"

namespace ferni {

using lib::Error;
using lib::Result;

// Base of everything a pool holds. Describe gives the detailed text of the
// value for diagnostics (by default its type and address).
class PoolValue {
 public:
  virtual ~PoolValue() = default;
  virtual std::string Describe() const;
};

// A pooled value that holds resources: Destruct runs once, when the value's
// last reference is deleted.
class Destructor : public PoolValue {
 public:
  virtual Error Destruct() = 0;
};

class UsagePool {
 public:
  using Constructor = std::function<Result<std::shared_ptr<Destructor>>()>;

  struct Loaded {
    std::shared_ptr<Destructor> value;
    bool loaded = false;  // the key was already in the pool
    Error err;
  };

  UsagePool() = default;
  UsagePool(const UsagePool&) = delete;
  UsagePool& operator=(const UsagePool&) = delete;

  // The value under key, adding one reference. When the key is absent,
  // construct runs once, outside the pool lock; callers of the same key wait
  // for it and share its value, or its error (loaded true: their references
  // went with the failed entry, so they must not Delete).
  Loaded LoadOrNew(std::string_view key, const Constructor& construct);

  // The value under key (the given one is dropped; loaded is true) or, when
  // absent, value; adds one reference either way. An entry whose
  // construction by LoadOrNew failed is replaced by value.
  std::pair<std::shared_ptr<PoolValue>, bool> LoadOrStore(std::string_view key, std::shared_ptr<PoolValue> value);

  // Calls fn for each value, in no particular order, until it returns false;
  // entries whose construction failed are skipped. fn runs under the pool's
  // read lock: it must not call LoadOrNew, LoadOrStore or Delete.
  void Range(const std::function<bool(std::string_view key, const std::shared_ptr<PoolValue>& value)>& fn) const;

  // Removes one reference. When it was the last, the key goes and a
  // Destructor value is destructed: deleted is true and err is Destruct's.
  // More deletes than loads stop the process.
  std::pair<bool, Error> Delete(std::string_view key);

  // The reference count of key, and whether the key is in the pool.
  std::pair<int32_t, bool> References(std::string_view key) const;

 private:
  struct Entry {
    std::atomic<int32_t> refs{1};
    std::shared_ptr<PoolValue> value;
    Destructor* destructor = nullptr;  // value, when it is one
    Error err;
    // Held for writing while the value is being constructed.
    mutable std::shared_mutex mu;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<Entry>, KeyHash, std::equal_to<>>;

  mutable std::shared_mutex mu_;
  Map entries_;
};

}  // namespace ferni
