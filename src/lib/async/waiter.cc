#include "lib/async/waiter.h"

namespace ferni::lib::async::detail {

WaiterRegistry& WaiterRegistry::Of(const asio::any_io_executor& ex) {
  return asio::use_service<WaiterRegistry>(asio::query(ex, asio::execution::context));
}

void WaiterRegistry::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.insert(w);
}

void WaiterRegistry::Remove(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.erase(w);
}

void WaiterRegistry::shutdown() {
  for (;;) {
    std::shared_ptr<Waitable> owner;
    Waiter* w;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) return;
      w = *waiters_.begin();
      owner = w->owner.lock();  // w is alive while registered
      if (!owner) {
        // Its owner is being destroyed and resumes it itself.
        waiters_.erase(w);
        continue;
      }
    }
    WaiterPtr gone = owner->Abandon(w);
    if (!gone) {
      std::lock_guard lock(mu_);
      waiters_.erase(w);  // no longer queued there; never loop on it
    }
  }
}

WaiterQueue::~WaiterQueue() {
  while (head_) PopFront();
}

bool WaiterQueue::Contains(const Waiter* w) const {
  for (const Waiter* p = head_; p; p = p->next)
    if (p == w) return true;
  return false;
}

void WaiterQueue::PushBack(WaiterPtr w) {
  Waiter* raw = w.release();
  raw->prev = tail_;
  raw->next = nullptr;
  raw->queued = true;
  if (tail_) tail_->next = raw;
  else head_ = raw;
  tail_ = raw;
  raw->registry->Add(raw);
}

WaiterPtr WaiterQueue::PopFront() { return head_ ? Remove(head_) : nullptr; }

WaiterPtr WaiterQueue::Remove(Waiter* w) {
  w->registry->Remove(w);
  if (w->prev) w->prev->next = w->next;
  else head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  else tail_ = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
  return WaiterPtr(w);
}

void Resume(WaiterPtr w, ErrorCode ec) {
  asio::any_io_executor ex = w->executor;
  // The slot is cleared on the waiter's own loop, where it is also emitted.
  asio::post(ex, [w = std::move(w), ec]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    auto handler = std::move(w->handler);
    w.reset();
    std::move(handler)(ec);
  });
}

void ResumeAll(std::vector<WaiterPtr>& ready, ErrorCode ec) {
  for (WaiterPtr& w : ready) Resume(std::move(w), ec);
  ready.clear();
}

Waitable::~Waitable() { AbortAll(); }

void Waitable::AbortAll() {
  std::vector<WaiterPtr> left;
  {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) left.push_back(queue_.PopFront());
  }
  ResumeAll(left, asio::error::operation_aborted);
}

void Waitable::Enqueue(WaiterPtr w) {
  std::unique_lock lock(mu_);
  if (TryTakeLocked(w->kind)) {
    lock.unlock();
    Resume(std::move(w), {});
    return;
  }
  Waiter* raw = w.get();
  raw->registry = &WaiterRegistry::Of(raw->executor);
  raw->owner = weak_from_this();
  if (raw->slot.is_connected()) {
    raw->slot.assign([self = raw->owner, raw](asio::cancellation_type) {
      // Runs on the waiter's loop, before any Resume posted for it has run,
      // so raw is still alive here.
      if (auto owner = self.lock()) owner->Leave(raw);
    });
  }
  queue_.PushBack(std::move(w));
}

void Waitable::Leave(Waiter* w) {
  std::vector<WaiterPtr> ready;
  WaiterPtr gone;
  {
    std::lock_guard lock(mu_);
    if (!w->queued) return;  // already granted; its resumption is on the way
    gone = queue_.Remove(w);
    AfterLeaveLocked(ready);
  }
  Resume(std::move(gone), asio::error::operation_aborted);
  ResumeAll(ready, {});
}

WaiterPtr Waitable::Abandon(Waiter* w) {
  std::vector<WaiterPtr> ready;
  WaiterPtr gone;
  {
    std::lock_guard lock(mu_);
    // w may have left meanwhile (and its memory be reused): look it up
    // rather than trusting it.
    if (!queue_.Contains(w)) return nullptr;
    gone = queue_.Remove(w);
    AfterLeaveLocked(ready);
  }
  ResumeAll(ready, {});
  return gone;
}

}  // namespace ferni::lib::async::detail
