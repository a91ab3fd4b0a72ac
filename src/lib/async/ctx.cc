#include "lib/async/ctx.h"

#include "lib/async/cancel_state.h"

namespace ferni::lib::async {
namespace detail {

CancelState::~CancelState() {
  if (deadline_) DeadlineScheduler::Get().Unschedule(deadline_slot_);
  Detach();
}

void CancelState::Attach() {
  if (!parent_) return;
  Error err, cause;
  {
    std::lock_guard lock(parent_->mu_);
    if (!parent_->done()) {
      in_parent_ = parent_->entries_.insert(parent_->entries_.end(), CallbackEntry{{}, weak_from_this()});
      attached_ = true;
      return;
    }
    err = parent_->err_;
    cause = parent_->cause_;
  }
  Cancel(err, cause);
}

void CancelState::Detach() {
  if (!parent_) return;
  std::list<CallbackEntry> removed;  // destroyed after the lock is released
  std::lock_guard lock(parent_->mu_);
  // Once the parent has ended, its list is being walked outside its lock.
  if (attached_ && !parent_->done()) removed.splice(removed.end(), parent_->entries_, in_parent_);
  attached_ = false;
}

void CancelState::Cancel(const Error& err, const Error& cause) {
  std::list<CallbackEntry> entries;
  {
    std::lock_guard lock(mu_);
    if (done()) return;
    err_ = err;
    cause_ = cause ? cause : err;
    entries.swap(entries_);
    done_.store(true, std::memory_order_release);
  }
  if (deadline_) DeadlineScheduler::Get().Unschedule(deadline_slot_);
  Detach();
  for (CallbackEntry& e : entries) {
    if (e.fn) {
      e.fn();
    } else if (auto child = e.child.lock()) {
      child->Cancel(err_, cause_);
    }
  }
}

bool CancelState::Add(std::function<void()>& fn, std::list<CallbackEntry>::iterator* where) {
  std::lock_guard lock(mu_);
  if (done()) return false;
  *where = entries_.insert(entries_.end(), CallbackEntry{std::move(fn), {}});
  return true;
}

bool CancelState::Remove(std::list<CallbackEntry>::iterator where) {
  std::list<CallbackEntry> removed;  // the callback may own ctxs: destroy it unlocked
  std::lock_guard lock(mu_);
  if (done()) return false;
  removed.splice(removed.end(), entries_, where);
  return true;
}

DeadlineScheduler& DeadlineScheduler::Get() {
  // Never destroyed: its thread may be waiting when the process exits.
  static DeadlineScheduler* scheduler = new DeadlineScheduler();
  return *scheduler;
}

DeadlineScheduler::DeadlineScheduler() {
  std::thread([this] { Run(); }).detach();
}

void DeadlineScheduler::Schedule(const std::shared_ptr<CancelState>& state, Clock::time_point when) {
  std::lock_guard lock(mu_);
  DeadlineSlot& slot = state->deadline_slot();
  if (slot.scheduled) return;
  slot.it = due_.emplace(when, std::make_pair(std::weak_ptr<CancelState>(state), &slot));
  slot.scheduled = true;
  // The thread looks again at its planned wake-up anyway: only an earlier
  // deadline needs it now. Skipping the wake keeps a cross-thread futex call
  // off every request that sets a timeout.
  if (when < planned_) {
    planned_ = when;
    wake_.notify_one();
  }
}

void DeadlineScheduler::Unschedule(DeadlineSlot& slot) {
  std::lock_guard lock(mu_);
  if (!slot.scheduled) return;
  due_.erase(slot.it);
  slot.scheduled = false;
}

void DeadlineScheduler::Run() {
  std::unique_lock lock(mu_);
  bool lingered = false;
  for (;;) {
    if (due_.empty()) {
      if (lingered) {
        planned_ = Clock::time_point::max();
        wake_.wait(lock);
      } else {
        // Stay planned for a while: under load the set empties and refills
        // all the time, and a planned wake-up spares each refill a notify.
        planned_ = Clock::now() + kLinger;
        wake_.wait_until(lock, planned_);
        lingered = true;
      }
      continue;
    }
    lingered = false;
    auto first = due_.begin();
    const Clock::time_point when = first->first;  // the entry may go while we wait
    if (when > Clock::now()) {
      planned_ = when;
      wake_.wait_until(lock, when);
      continue;
    }
    // The slot belongs to a state that cannot finish destroying itself while
    // we hold the lock, so clearing it here is safe even if lock() fails.
    std::shared_ptr<CancelState> state = first->second.first.lock();
    first->second.second->scheduled = false;
    due_.erase(first);
    if (!state) continue;
    lock.unlock();
    state->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
    state.reset();
    lock.lock();
  }
}

}  // namespace detail

using detail::CancelState;
using detail::CtxAccess;

bool Ctx::Done() const { return node_ && node_->cancel && node_->cancel->done(); }

Error Ctx::Err() const { return Done() ? node_->cancel->err() : Error(); }

Error Ctx::Cause() const { return Done() ? node_->cancel->cause() : Error(); }

std::optional<Clock::time_point> Ctx::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline();
}

void CancelFunc::operator()() const { (*this)(Error()); }

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(ErrCanceled(), cause);
}

bool AfterFuncHandle::Stop() {
  std::shared_ptr<CancelState> state = state_.lock();
  state_.reset();
  return state && state->Remove(entry_);
}

Ctx Background() { return Ctx(); }

namespace {

std::shared_ptr<const detail::CtxNode> CancelNode(const Ctx& parent, std::shared_ptr<CancelState> state) {
  auto node = std::make_shared<detail::CtxNode>();
  node->parent = CtxAccess::node(parent);
  node->cancel = std::move(state);
  return node;
}

std::shared_ptr<CancelState> StateOf(const Ctx& parent) {
  const auto& node = CtxAccess::node(parent);
  return node ? node->cancel : nullptr;
}

}  // namespace

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  std::shared_ptr<CancelState> up = StateOf(parent);
  auto state = std::make_shared<CancelState>(up, up ? up->deadline() : std::nullopt);
  state->Attach();
  return {CtxAccess::make(CancelNode(parent, state)), CtxAccess::cancelFunc(state)};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  std::shared_ptr<CancelState> up = StateOf(parent);
  if (up && up->deadline() && *up->deadline() <= deadline) return WithCancel(parent);
  auto state = std::make_shared<CancelState>(up, deadline);
  state->Attach();
  if (!state->done()) {
    if (deadline <= Clock::now()) state->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
    else detail::DeadlineScheduler::Get().Schedule(state, deadline);
  }
  return {CtxAccess::make(CancelNode(parent, state)), CtxAccess::cancelFunc(state)};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Ctx WithoutCancel(const Ctx& parent) {
  const auto& up = CtxAccess::node(parent);
  if (!up || !up->cancel) return parent;
  auto node = std::make_shared<detail::CtxNode>();
  node->parent = up;
  return CtxAccess::make(std::move(node));
}

AfterFuncHandle AfterFunc(const Ctx& ctx, std::function<void()> fn) {
  std::shared_ptr<CancelState> state = StateOf(ctx);
  if (!state) return {};
  std::list<detail::CallbackEntry>::iterator where;
  if (state->Add(fn, &where)) return CtxAccess::handle(state, where);
  fn();
  return {};
}

}  // namespace ferni::lib::async
