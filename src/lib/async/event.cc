/*
 * A one-way flag serves two kinds of waiter: coroutines parked in a queue and threads blocked on a
 * condition variable. Setting the flag empties the queue under the lock, then wakes both kinds
 * after the lock is released. Nothing ever clears the flag, so a wait that starts later returns
 * without queueing.
 */
#include "lib/async/event.h"

#include <atomic>
#include <condition_variable>

#include "lib/async/with_ctx.h"
#include "lib/async/waiter.h"

namespace ferni::lib::async {
namespace detail {

class EventState final : public Waitable {
 public:
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

  void Set() {
    std::vector<WaiterPtr> ready;
    {
      std::lock_guard lock(mu_);
      // A second Set() ends here, so waiters are collected and resumed only once.
      if (IsSet()) return;
      // Stored under mu_, so a thread in WaitBlocking() cannot see false and then miss the
      // notification before it sleeps.
      set_.store(true, std::memory_order_release);
      while (!queue_.empty()) ready.push_back(queue_.PopFront());
    }
    set_cv_.notify_all();
    ResumeAll(ready, {});
  }

  void WaitBlocking() {
    std::unique_lock lock(mu_);
    set_cv_.wait(lock, [&] { return IsSet(); });
  }

 private:
  bool TryTakeLocked(int) override { return IsSet(); }

  std::atomic<bool> set_{false};
  std::condition_variable set_cv_;
};

}  // namespace detail

Event::Event() : state_(std::make_shared<detail::EventState>()) {}
Event::~Event() { state_->AbortAll(); }

void Event::Set() { state_->Set(); }
bool Event::IsSet() const { return state_->IsSet(); }
void Event::WaitBlocking() { state_->WaitBlocking(); }

Task<void> Event::Wait() {
  if (IsSet()) co_return;
  co_await state_->AsyncWait(0, asio::use_awaitable);
}

Task<Error> Event::Wait(Ctx ctx) {
  if (IsSet()) co_return Error();
  if (Error err = ctx.Err()) co_return err;
  // The copy in the coroutine frame keeps the state alive if the Event is destroyed during the
  // wait.
  auto state = state_;
  auto [ec] = co_await WithCtx(ctx, [&](auto token) { return state->AsyncWait(0, asio::as_tuple(token)); });
  if (ec) co_return CancelError(ctx);
  co_return Error();
}

}  // namespace ferni::lib::async
