// The shared state behind a ctx that can end (internal to ctx.cc and its
// deadline thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/async/ctx.h"
#include "lib/base/spin_lock.h"

namespace ferni::lib::async::detail {

// Where a cancel state sits in the deadline thread's schedule; guarded by the
// scheduler's mutex.
struct DeadlineSlot {
  std::multimap<Clock::time_point, std::pair<std::weak_ptr<CancelState>, DeadlineSlot*>>::iterator it;
  bool scheduled = false;
};

// A state is always made inside a CancelNode (below), whose chain of parent
// nodes holds the parent's state alive for as long as this one lives.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState(CancelState* parent, std::optional<Clock::time_point> deadline);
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

  // Adds a callback entry (the list takes it); false (and nothing added)
  // when already ended.
  bool Add(Entry* e);
  // Removes and drops an entry added by Add; false when it was already taken
  // to run (then it is not touched).
  bool Remove(Entry* e);
  // Not ended, and nothing registered on it (no callback, no child).
  bool Unobserved();

  DeadlineSlot& deadline_slot() { return deadline_slot_; }

 private:
  void Detach();
  // Guarded by mu_.
  void link(Entry* e);
  void unlink(Entry* e);

  // Held for a few list operations at a time; contended only when an
  // ending races a request's own comings and goings.
  SpinLock mu_;
  std::atomic<bool> done_{false};
  Error err_;
  Error cause_;
  // What ends with this state: a circular list through this sentinel.
  Entry entries_;

  CancelState* const parent_;
  // Our link in the parent's list; guarded by the parent's mutex.
  Entry in_parent_;
  // Set only by this state's own Attach and Detach.
  bool attached_ = false;
  // While the parent's ending walks its list: this state, kept alive.
  std::shared_ptr<CancelState> kept_by_parent_;

  const std::optional<Clock::time_point> deadline_;
  DeadlineSlot deadline_slot_;
};

// A ctx link that brings its own cancel state: one allocation for both.
// (The node is the first base, so that it, and the parent chain it holds,
// outlive the state's destruction.)
struct CancelNode final : CtxNode, CancelState {
  CancelNode(std::shared_ptr<const CtxNode> up, CancelState* parent_state, std::optional<Clock::time_point> deadline)
      : CancelState(parent_state, deadline) {
    parent = std::move(up);
    cancel = this;
  }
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
