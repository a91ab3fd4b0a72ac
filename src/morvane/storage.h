// The key-value storage that certificates, keys, metadata and coordination
// locks live in. Several server instances may share one storage and then
// cooperate only through its named locks and what they find in it.
//
// Keys are texts whose parts are separated by "/". Every operation is a
// coroutine taking the caller's ctx, so that storage work never blocks an
// event loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni::morvane {

using lib::Error;
using lib::Result;
using lib::async::Ctx;
template <class T = void>
using Task = lib::async::Task<T>;

// What Stat tells about a key.
struct KeyInfo {
  std::string Key;     // the key as asked
  lib::Time Modified;  // time of the last change
  int64_t Size = 0;    // bytes
  bool IsTerminal = false;  // holds a value (false: only a prefix of other keys)
};

// Implementations are used from many tasks at once and must be safe for that.
class Storage {
 public:
  virtual ~Storage() = default;

  // Removes the key, or everything below a key that is only a prefix.
  virtual Task<Error> Delete(Ctx ctx, std::string key) = 0;
  // False only when the key is known to be absent.
  virtual Task<bool> Exists(Ctx ctx, std::string key) = 0;
  // The keys directly below prefix (the whole subtree when recursive), each a
  // full key; prefixes of other keys are listed too. A missing prefix fails
  // with a not-exist error.
  virtual Task<Result<std::vector<std::string>>> List(Ctx ctx, std::string prefix, bool recursive) = 0;
  // The value stored last; an absent key fails with a not-exist error
  // (lib::Is(err, lib::ErrNotExist())).
  virtual Task<Result<std::string>> Load(Ctx ctx, std::string key) = 0;
  // Waits until the caller holds the named lock, exclusive among every task
  // and process using this storage; fails with the ctx's error when it ends
  // first.
  virtual Task<Error> Lock(Ctx ctx, std::string name) = 0;
  // An absent key fails with a not-exist error.
  virtual Task<Result<KeyInfo>> Stat(Ctx ctx, std::string key) = 0;
  // Stores value under key, replacing any earlier value.
  virtual Task<Error> Store(Ctx ctx, std::string key, std::string value) = 0;
  // Releases a lock that the caller holds.
  virtual Task<Error> Unlock(Ctx ctx, std::string name) = 0;

  // How logs name this storage; the type's name unless overridden.
  virtual std::string String() const;
};

// Optional: a storage that can try a lock without waiting for it.
class TryLocker {
 public:
  virtual ~TryLocker() = default;
  // True: the lock is now held. False without error: another holder has it.
  virtual Task<Result<bool>> TryLock(Ctx ctx, std::string name) = 0;
  virtual Task<Error> Unlock(Ctx ctx, std::string name) = 0;
};

// Optional: a storage whose locks are leases that the holder extends.
class LockLeaseRenewer {
 public:
  virtual ~LockLeaseRenewer() = default;
  // Keeps a lock that the caller holds for at least lease.
  virtual Task<Error> RenewLockLease(Ctx ctx, std::string name, lib::Duration lease) = 0;
};

}  // namespace ferni::morvane
