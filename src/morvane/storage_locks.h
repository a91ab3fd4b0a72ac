// Taking and releasing storage locks through the process-wide registry of
// the locks this process holds, so that the host's exit sequence can release
// whatever is still held.
#pragma once

#include <memory>
#include <string>

#include "lib/log/logger.h"
#include "morvane/storage.h"

namespace ferni::morvane {

// Takes the lock with Lock and, on success only, records it as held.
Task<Error> acquireLock(Ctx ctx, std::shared_ptr<Storage> storage, std::string name);

// Takes the lock with TryLock where the storage offers it, recording it when
// it was taken; "<type> does not implement TryLocker" otherwise.
Task<Result<bool>> tryAcquireLock(Ctx ctx, std::shared_ptr<Storage> storage, std::string name);

// Unlocks with a ctx that keeps ctx's values but never ends, so that a lock
// is released even when the work it guarded was cancelled. The record goes
// only when Unlock succeeds.
Task<Error> releaseLock(Ctx ctx, std::shared_ptr<Storage> storage, std::string name);

// Records a lock as held again (after its lease was renewed).
Task<void> recordHeldLock(std::shared_ptr<Storage> storage, std::string name);

// Releases every lock still recorded. A failure is logged at error level
// ("unable to clean up lock in storage backend") and keeps its record.
Task<void> CleanUpOwnLocks(Ctx ctx, lib::log::Logger logger);

}  // namespace ferni::morvane
