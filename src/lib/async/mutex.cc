/*
 * One state class serves both the plain and the reader-writer lock; the plain one just never asks
 * for the shared kind. A request takes the lock at once if it can and otherwise queues. Release
 * hands the lock straight to the waiters at the front, so it is already theirs when they resume,
 * and a guard gives it back when it goes.
 */
#include "lib/async/mutex.h"

#include <utility>

#include "lib/async/waiter.h"
#include "lib/async/with_ctx.h"

namespace ferni::lib::async {
namespace detail {

constexpr int kExclusive = 0;
constexpr int kShared = 1;

class LockState final : public Waitable {
 public:
  LockGuard TryTake(int kind) {
    std::lock_guard lock(mu_);
    return TryTakeLocked(kind) ? LockGuard(this, kind) : LockGuard();
  }

  Task<LockGuard> Acquire(int kind) {
    if (LockGuard g = TryTake(kind); g.owns_lock()) co_return g;
    // Held in the coroutine frame so that the state stays alive while this coroutine is suspended.
    auto self = std::static_pointer_cast<LockState>(shared_from_this());
    co_await self->AsyncWait(kind, asio::use_awaitable);
    // The lock was already taken in this waiter's name, so the guard only adopts it. Taking it
    // again here would count a reader twice.
    co_return LockGuard(this, kind);
  }

  Task<Result<LockGuard>> Acquire(int kind, Ctx ctx) {
    // An ended ctx fails even if the lock is free.
    if (Error err = ctx.Err()) co_return err;
    if (LockGuard g = TryTake(kind); g.owns_lock()) co_return g;
    auto self = std::static_pointer_cast<LockState>(shared_from_this());
    auto [ec] = co_await WithCtx(ctx, [&](auto token) { return self->AsyncWait(kind, asio::as_tuple(token)); });
    if (ec) co_return CancelError(ctx);
    co_return LockGuard(this, kind);
  }

  void Release(int kind) {
    std::vector<WaiterPtr> ready;
    {
      std::lock_guard lock(mu_);
      if (kind == kExclusive) writer_ = false;
      else --readers_;
      // With reader, reader, writer, reader queued after a writer leaves, the first two are
      // granted and the loop stops at the writer.
      GrantLocked(ready);
    }
    // Called after mu_ is released, since a resumed coroutine may lock or unlock again.
    ResumeAll(ready, {});
  }

 private:
  bool TryTakeLocked(int kind) override {
    if (!queue_.empty()) return false;  // first come, first served
    return TakeLocked(kind);
  }

  // If a writer at the front gives up while readers hold the lock, readers behind it can join now;
  // without this they would wait for the next Release().
  void AfterLeaveLocked(std::vector<WaiterPtr>& ready) override { GrantLocked(ready); }

  bool TakeLocked(int kind) {
    if (writer_) return false;
    if (kind == kExclusive) {
      if (readers_ > 0) return false;
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }

  // Hands the lock to the waiters at the front that may now have it.
  void GrantLocked(std::vector<WaiterPtr>& ready) {
    while (!queue_.empty() && TakeLocked(queue_.front()->kind)) ready.push_back(queue_.PopFront());
  }

  // Both are guarded by mu_, and writer_ is never true while readers_ is above 0.
  bool writer_ = false;
  int readers_ = 0;
};

}  // namespace detail

LockGuard::LockGuard(LockGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), kind_(other.kind_) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other guard's is taken over.
    Unlock();
    state_ = std::exchange(other.state_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

LockGuard::~LockGuard() { Unlock(); }

void LockGuard::Unlock() {
  // Clearing state_ first makes a second Unlock(), or the destructor after one, do nothing.
  if (auto* s = std::exchange(state_, nullptr)) s->Release(kind_);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::LockState>()) {}
AsyncMutex::~AsyncMutex() { state_->AbortAll(); }
Task<LockGuard> AsyncMutex::Lock() { return state_->Acquire(detail::kExclusive); }
Task<Result<LockGuard>> AsyncMutex::Lock(Ctx ctx) { return state_->Acquire(detail::kExclusive, std::move(ctx)); }
LockGuard AsyncMutex::TryLock() { return state_->TryTake(detail::kExclusive); }

AsyncRWMutex::AsyncRWMutex() : state_(std::make_shared<detail::LockState>()) {}
AsyncRWMutex::~AsyncRWMutex() { state_->AbortAll(); }
Task<LockGuard> AsyncRWMutex::Lock() { return state_->Acquire(detail::kExclusive); }
Task<Result<LockGuard>> AsyncRWMutex::Lock(Ctx ctx) { return state_->Acquire(detail::kExclusive, std::move(ctx)); }
Task<LockGuard> AsyncRWMutex::RLock() { return state_->Acquire(detail::kShared); }
Task<Result<LockGuard>> AsyncRWMutex::RLock(Ctx ctx) { return state_->Acquire(detail::kShared, std::move(ctx)); }

}  // namespace ferni::lib::async
