// The shared state behind a ctx that can end (internal to ctx.cc and its
// deadline thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/async/ctx.h"

namespace ferni::lib::async::detail {

// Where a cancel state sits in the deadline thread's schedule; guarded by the
// scheduler's mutex.
struct DeadlineSlot {
  std::multimap<Clock::time_point, std::pair<std::weak_ptr<CancelState>, DeadlineSlot*>>::iterator it;
  bool scheduled = false;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Joins the parent's list of things to end, or ends at once if the parent
  // already has. Called once, right after construction.
  void Attach();
  // Ends this state and everything registered on it; only the first call counts.
  void Cancel(const Error& err, const Error& cause);

  bool done() const { return done_.load(std::memory_order_acquire); }
  // Valid once done() (they never change afterwards).
  const Error& err() const { return err_; }
  const Error& cause() const { return cause_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Adds a callback; false (and nothing added) when already ended.
  bool Add(std::function<void()>& fn, std::list<CallbackEntry>::iterator* where);
  // Removes a callback added by Add; false when it was already taken to run.
  bool Remove(std::list<CallbackEntry>::iterator where);

  DeadlineSlot& deadline_slot() { return deadline_slot_; }

 private:
  void Detach();

  std::mutex mu_;
  std::atomic<bool> done_{false};
  Error err_;
  Error cause_;
  std::list<CallbackEntry> entries_;

  std::shared_ptr<CancelState> parent_;
  // Our entry in the parent's list; guarded by the parent's mutex.
  std::list<CallbackEntry>::iterator in_parent_;
  bool attached_ = false;

  const std::optional<Clock::time_point> deadline_;
  DeadlineSlot deadline_slot_;
};

// The one thread that ends ctxs whose deadline has passed.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Get();
  void Schedule(const std::shared_ptr<CancelState>& state, Clock::time_point when);
  void Unschedule(DeadlineSlot& slot);

 private:
  DeadlineScheduler();
  void Run();

  // How long the thread stays planned after the last deadline went.
  static constexpr Clock::duration kLinger = std::chrono::seconds(1);

  std::mutex mu_;
  std::condition_variable wake_;
  // When the thread will look at the set next; max when it waits for a notify.
  Clock::time_point planned_ = Clock::time_point::max();
  std::multimap<Clock::time_point, std::pair<std::weak_ptr<CancelState>, DeadlineSlot*>> due_;
};

}  // namespace ferni::lib::async::detail
