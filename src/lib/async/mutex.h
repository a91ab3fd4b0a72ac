// Locks for coroutines: awaiting a lock suspends the coroutine, never the
// loop thread. Waiters from any loop or thread are served first come, first
// served, and a waiter gives up when its ctx ends or its task is cancelled.
// Never hold a lock across a long wait on something else.
#pragma once

#include <memory>

#include "lib/async/ctx.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

namespace detail {
class LockState;
}

// Holds a lock until destroyed or Unlock()ed. The lock must outlive it.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  ~LockGuard();

  bool owns_lock() const { return state_ != nullptr; }
  void Unlock();

 private:
  friend class detail::LockState;
  LockGuard(detail::LockState* state, int kind) : state_(state), kind_(kind) {}
  detail::LockState* state_ = nullptr;
  int kind_ = 0;
};

class AsyncMutex {
 public:
  AsyncMutex();
  // Coroutines still waiting resume as if cancelled; no guard may outlive it.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws operation_aborted when the waiting task is cancelled.
  Task<LockGuard> Lock();
  // CancelError(ctx) when ctx ends (or the task is cancelled) first.
  Task<Result<LockGuard>> Lock(Ctx ctx);
  // The lock if it is free and nobody waits for it; otherwise an empty guard.
  LockGuard TryLock();

 private:
  std::shared_ptr<detail::LockState> state_;
};

// Many readers or one writer. A writer waiting keeps later readers out, so
// writers are not starved.
class AsyncRWMutex {
 public:
  AsyncRWMutex();
  ~AsyncRWMutex();
  AsyncRWMutex(const AsyncRWMutex&) = delete;
  AsyncRWMutex& operator=(const AsyncRWMutex&) = delete;

  Task<LockGuard> Lock();
  Task<Result<LockGuard>> Lock(Ctx ctx);
  Task<LockGuard> RLock();
  Task<Result<LockGuard>> RLock(Ctx ctx);

 private:
  std::shared_ptr<detail::LockState> state_;
};

}  // namespace ferni::lib::async
