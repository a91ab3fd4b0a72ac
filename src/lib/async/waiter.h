// Coroutines suspended on a synchronisation object (internal). Waiters may
// come from any loop; each is resumed on its own loop, and one whose task is
// cancelled leaves the queue and resumes with operation_aborted. A waiter
// whose loop is destroyed while it waits is dropped with the loop's other
// pending work, even if the object it waits on lives on.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "lib/async/asio.h"

namespace ferni::lib::async::detail {

class Waitable;
class WaiterRegistry;

// Handlers are only ever move-constructed: this Asio release's type-erased
// handler recurses forever on move assignment.
struct Waiter {
  template <class Handler>
  Waiter(Handler&& h, int k)
      : executor(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        slot(asio::get_associated_cancellation_slot(h)),
        handler(std::move(h)),
        kind(k) {}

  asio::any_io_executor executor;  // the waiter's loop, with work tracked
  asio::cancellation_slot slot;
  asio::any_completion_handler<void(ErrorCode)> handler;
  int kind;  // what the waiter asks for, in the owner's terms
  WaiterRegistry* registry = nullptr;
  std::weak_ptr<Waitable> owner;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
};

using WaiterPtr = std::unique_ptr<Waiter>;

// The waiters of one loop that are queued somewhere. When the loop's
// io_context goes away, they are taken out of their queues and destroyed.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  static WaiterRegistry& Of(const asio::any_io_executor& ex);

  // With the owner's mutex held.
  void Add(Waiter* w);
  void Remove(Waiter* w);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_set<Waiter*> waiters_;
};

// First in, first out; the owner guards it with its own mutex.
class WaiterQueue {
 public:
  WaiterQueue() = default;
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;
  ~WaiterQueue();

  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  bool Contains(const Waiter* w) const;
  void PushBack(WaiterPtr w);
  WaiterPtr PopFront();
  WaiterPtr Remove(Waiter* w);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Resumes w's coroutine on its loop with ec.
void Resume(WaiterPtr w, ErrorCode ec);
void ResumeAll(std::vector<WaiterPtr>& ready, ErrorCode ec);

// A synchronisation object: callers either take it at once or queue up.
class Waitable : public std::enable_shared_from_this<Waitable> {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  // Waiters still queued resume with operation_aborted.
  virtual ~Waitable();
  // Resumes every queued waiter with operation_aborted (the object they wait
  // for is going away; their frames may still hold this state).
  void AbortAll();

  // Completes with an empty error code once granted (at once when TryTake
  // allows), or with operation_aborted when the waiting task is cancelled.
  template <class Token>
  auto AsyncWait(int kind, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler, int k) { Enqueue(std::make_unique<Waiter>(std::move(handler), k)); }, token, kind);
  }

 protected:
  // With mu_ held: whether a caller asking for `kind` may proceed at once
  // (and if so, account for it).
  virtual bool TryTakeLocked(int kind) = 0;
  // With mu_ held, after a waiter left the queue without being granted:
  // waiters that may now proceed go to `ready`.
  virtual void AfterLeaveLocked(std::vector<WaiterPtr>& ready) { (void)ready; }

  std::mutex mu_;
  WaiterQueue queue_;

 private:
  friend class WaiterRegistry;
  void Enqueue(WaiterPtr w);
  // w's task was cancelled.
  void Leave(Waiter* w);
  // w's loop is going away: w leaves the queue (if it is still there) and is
  // returned for destruction.
  WaiterPtr Abandon(Waiter* w);
};

}  // namespace ferni::lib::async::detail
