/*
 * Wraps a storage's lock calls so that each lock taken through them is also entered in one
 * process-wide map, guarded by an async mutex. Acquiring records after the storage has granted the
 * lock, and releasing erases after the storage has let it go. CleanUpOwnLocks walks whatever is
 * left at exit.
 */
#include "morvane/storage_locks.h"

#include <map>
#include <utility>

#include "lib/async/mutex.h"
#include "lib/base/format.h"

namespace ferni::morvane {
namespace {

// Keyed by storage and name: one process may hold locks of the same name in
// two storages.
using HeldKey = std::pair<const Storage*, std::string>;

struct HeldLocks {
  lib::async::AsyncMutex mu;
  // The shared_ptr keeps the storage alive while a lock is recorded, so the raw pointer in the key
  // stays valid.
  std::map<HeldKey, std::shared_ptr<Storage>> locks;
};

HeldLocks& held() {
  static HeldLocks* registry = new HeldLocks;  // never destroyed: tasks may outlive static destruction
  return *registry;
}

}  // namespace

Task<void> recordHeldLock(std::shared_ptr<Storage> storage, std::string name) {
  HeldLocks& h = held();
  lib::async::LockGuard guard = co_await h.mu.Lock();
  // The key must be built before storage is moved into the map, since get() would return null
  // afterwards. Recording the same lock twice leaves one entry.
  HeldKey key{storage.get(), std::move(name)};
  h.locks.insert_or_assign(std::move(key), std::move(storage));
}

Task<Error> acquireLock(Ctx ctx, std::shared_ptr<Storage> storage, std::string name) {
  if (Error err = co_await storage->Lock(ctx, name)) co_return err;
  co_await recordHeldLock(std::move(storage), std::move(name));
  co_return Error();
}

Task<Result<bool>> tryAcquireLock(Ctx ctx, std::shared_ptr<Storage> storage, std::string name) {
  auto* locker = dynamic_cast<TryLocker*>(storage.get());
  if (!locker) co_return lib::Errorf("%s does not implement TryLocker", lib::DemangledTypeName(typeid(*storage)));
  Result<bool> took = co_await locker->TryLock(ctx, name);
  // An answer of false means that another holder has the lock; recording it would make
  // CleanUpOwnLocks unlock what this process does not hold.
  if (took.ok() && *took) co_await recordHeldLock(std::move(storage), std::move(name));
  co_return took;
}

Task<Error> releaseLock(Ctx ctx, std::shared_ptr<Storage> storage, std::string name) {
  if (Error err = co_await storage->Unlock(lib::async::WithoutCancel(ctx), name)) co_return err;
  HeldLocks& h = held();
  lib::async::LockGuard guard = co_await h.mu.Lock();
  h.locks.erase(HeldKey{storage.get(), std::move(name)});
  co_return Error();
}

Task<void> CleanUpOwnLocks(Ctx ctx, lib::log::Logger logger) {
  HeldLocks& h = held();
  // Held for the whole pass, so that no lock is taken or released halfway.
  lib::async::LockGuard guard = co_await h.mu.Lock();
  for (auto it = h.locks.begin(); it != h.locks.end();) {
    const std::shared_ptr<Storage>& storage = it->second;
    if (Error err = co_await storage->Unlock(ctx, it->first.second)) {
      logger.Error("unable to clean up lock in storage backend", lib::log::String("storage", storage->String()),
                   lib::log::String("lock_key", it->first.second), lib::log::Err(err));
      ++it;
    } else {
      // erase returns the next entry, while a failed entry is stepped over, so one pass tries each
      // lock once and ends even if every Unlock fails.
      it = h.locks.erase(it);
    }
  }
}

}  // namespace ferni::morvane
