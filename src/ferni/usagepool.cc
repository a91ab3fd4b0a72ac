/*
 * Keeps one reference-counted value per key. The pool lock guards the map and each change of a
 * count; an entry's own lock is held by the constructing caller until the value or the error is in
 * place, so construct can run with the pool lock released. Code here must not wait for the pool
 * lock while it holds an entry lock, because Range waits the other way round. Delete takes the
 * entry out of the map before it destructs the value.
 */
#include "ferni/usagepool.h"

#include <mutex>
#include <optional>
#include <typeinfo>

#include "ferni/modules.h"
#include "lib/base/format.h"

namespace ferni {

std::string PoolValue::Describe() const {
  return lib::Sprintf("&%s{%p}", lib::DemangledTypeName(typeid(*this)), static_cast<const void*>(this));
}

UsagePool::Loaded UsagePool::LoadOrNew(std::string_view key, const Constructor& construct) {
  std::unique_lock pool_lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    std::shared_ptr<Entry> entry = it->second;
    // Counted while the pool lock is still held, so a Delete cannot bring the count to zero
    // between the lookup and this step.
    entry->refs.fetch_add(1);
    pool_lock.unlock();
    std::shared_lock entry_lock(entry->mu);  // waits for a construction in progress
    if (entry->value && !entry->destructor)
      Panic(lib::Sprintf("usage pool: LoadOrNew of key %q, which holds a value that is not a Destructor", key));
    return Loaded{std::shared_ptr<Destructor>(entry->value, entry->destructor), true, entry->err};
  }

  auto entry = std::make_shared<Entry>();
  // Locked before the entry enters the map, so whoever finds the key blocks until the value or the
  // error is set.
  std::unique_lock entry_lock(entry->mu);
  entries_.emplace(std::string(key), entry);
  pool_lock.unlock();

  auto fail = [&](Error err) {
    entry->err = std::move(err);
    // Released before the pool lock is taken: Range may hold that one while it waits for this
    // entry, and keeping both would deadlock.
    entry_lock.unlock();
    pool_lock.lock();
    // The key may have gone and come back meanwhile: remove only our entry.
    if (auto it = entries_.find(key); it != entries_.end() && it->second == entry) entries_.erase(it);
    pool_lock.unlock();
  };
  // Other keys proceed meanwhile; callers of this one wait on the entry lock.
  std::optional<Result<std::shared_ptr<Destructor>>> constructed;
  try {
    constructed.emplace(construct());
  } catch (...) {
    // Waiters get this error, while the exception itself goes on to the constructing caller.
    fail(lib::Error("usage pool: constructor failed with an exception"));
    throw;
  }
  Result<std::shared_ptr<Destructor>>& made = *constructed;
  if (!made.ok() || !*made) {
    Error err = made.ok() ? lib::Error("usage pool: constructor gave no value") : made.error();
    fail(err);
    return Loaded{nullptr, false, std::move(err)};
  }
  std::shared_ptr<Destructor> value = std::move(*made);
  entry->destructor = value.get();
  entry->value = value;
  return Loaded{std::move(value), false, {}};
}

std::pair<std::shared_ptr<PoolValue>, bool> UsagePool::LoadOrStore(std::string_view key,
                                                                  std::shared_ptr<PoolValue> value) {
  for (;;) {
    std::unique_lock pool_lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      auto entry = std::make_shared<Entry>();
      // Null for a value that is no Destructor: Delete then just drops it, and LoadOrNew of this
      // key panics.
      entry->destructor = dynamic_cast<Destructor*>(value.get());
      entry->value = value;
      entries_.emplace(std::string(key), std::move(entry));
      return {std::move(value), false};
    }
    std::shared_ptr<Entry> entry = it->second;
    entry->refs.fetch_add(1);
    pool_lock.unlock();
    {
      std::unique_lock entry_lock(entry->mu);
      if (!entry->err) return {entry->value, true};
    }
    // Its construction failed and the constructing caller is removing it;
    // our reference went with it. Take the key's place when it is still there.
    pool_lock.lock();
    it = entries_.find(key);
    if (it != entries_.end() && it->second == entry) entries_.erase(it);
  }
}

void UsagePool::Range(
    const std::function<bool(std::string_view key, const std::shared_ptr<PoolValue>& value)>& fn) const {
  std::shared_lock pool_lock(mu_);
  for (const auto& [key, entry] : entries_) {
    std::shared_ptr<PoolValue> value;
    {
      std::shared_lock entry_lock(entry->mu);
      if (entry->err) continue;
      value = entry->value;
    }
    if (!fn(key, value)) break;
  }
}

std::pair<bool, Error> UsagePool::Delete(std::string_view key) {
  std::unique_lock pool_lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {false, {}};
  std::shared_ptr<Entry> entry = it->second;
  // fetch_sub gives the count before the change: with 2 references left is 1 and the entry stays,
  // with 1 left is 0 and it goes.
  int32_t left = entry->refs.fetch_sub(1) - 1;
  if (left == 0) {
    entries_.erase(it);
    // Destruct runs without the pool lock; the key is already free, so a new value for it may be
    // constructed meanwhile.
    pool_lock.unlock();
    Destructor* destructor;
    {
      std::shared_lock entry_lock(entry->mu);
      destructor = entry->destructor;
    }
    return {true, destructor ? destructor->Destruct() : Error()};
  }
  pool_lock.unlock();
  if (left < 0) {
    std::string value;
    {
      std::shared_lock entry_lock(entry->mu);
      value = entry->value ? entry->value->Describe() : "<nil>";
    }
    Panic(lib::Sprintf("deleted more than stored: %s (usage: %d)", value, left));
  }
  return {false, {}};
}

std::pair<int32_t, bool> UsagePool::References(std::string_view key) const {
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock pool_lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {0, false};
    entry = it->second;
  }
  // Read after the lock is gone, so the count may be outdated by the time the caller sees it.
  return {entry->refs.load(), true};
}

}  // namespace ferni
