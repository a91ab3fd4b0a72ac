#include "lib/async/ctx.h"

#include "lib/async/cancel_state.h"

namespace ferni::lib::async {
namespace detail {

CancelState::CancelState(CancelState* parent, std::optional<Clock::time_point> deadline)
    : parent_(parent), deadline_(deadline) {
  entries_.prev = entries_.next = &entries_;
  in_parent_.child = this;
}

CancelState::~CancelState() {
  if (deadline_) DeadlineScheduler::Get().Unschedule(deadline_slot_);
  Detach();
  // Callbacks never run: the state never ended. (Children keep their parent
  // alive, so none is linked here any more.)
  for (Entry* e = entries_.next; e != &entries_;) {
    Entry* next = e->next;
    if (!e->child) delete e;
    e = next;
  }
}

void CancelState::link(Entry* e) {
  e->prev = entries_.prev;
  e->next = &entries_;
  entries_.prev->next = e;
  entries_.prev = e;
}

void CancelState::unlink(Entry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = e->next = nullptr;
}

void CancelState::Attach() {
  if (!parent_) return;
  Error err, cause;
  {
    std::lock_guard lock(parent_->mu_);
    if (!parent_->done()) {
      parent_->link(&in_parent_);
      attached_ = true;
      return;
    }
    err = parent_->err_;
    cause = parent_->cause_;
  }
  Cancel(err, cause);
}

void CancelState::Detach() {
  if (!attached_) return;
  attached_ = false;
  std::lock_guard lock(parent_->mu_);
  // Once the parent has ended, its list belongs to the walk of its ending.
  if (!parent_->done()) parent_->unlink(&in_parent_);
}

void CancelState::Cancel(const Error& err, const Error& cause) {
  Entry* first = nullptr;
  {
    std::lock_guard lock(mu_);
    if (done()) return;
    err_ = err;
    cause_ = cause ? cause : err;
    // Take the list. A child whose last owner is letting it go (it waits
    // for this lock to unlink itself) is dropped from it; the others are
    // kept alive until the walk below has ended them.
    Entry** tail = &first;
    for (Entry* e = entries_.next; e != &entries_;) {
      Entry* next = e->next;
      if (!e->child || (e->child->kept_by_parent_ = e->child->weak_from_this().lock())) {
        *tail = e;
        tail = &e->next;
      }
      e = next;
    }
    *tail = nullptr;
    entries_.prev = entries_.next = &entries_;
    done_.store(true, std::memory_order_release);
  }
  if (deadline_) DeadlineScheduler::Get().Unschedule(deadline_slot_);
  Detach();
  // Nobody else touches the taken entries now: Remove and Detach see that
  // this state has ended.
  for (Entry* e = first; e;) {
    Entry* next = e->next;
    if (e->child) {
      std::shared_ptr<CancelState> child = std::move(e->child->kept_by_parent_);
      child->Cancel(err_, cause_);
    } else {
      e->Run();
      delete e;
    }
    e = next;
  }
}

bool CancelState::Add(Entry* e) {
  std::lock_guard lock(mu_);
  if (done()) return false;
  link(e);
  return true;
}

bool CancelState::Remove(Entry* e) {
  {
    std::lock_guard lock(mu_);
    if (done()) return false;
    unlink(e);
  }
  delete e;  // the callback may own ctxs: destroy it unlocked
  return true;
}

bool CancelState::Unobserved() {
  std::lock_guard lock(mu_);
  return !done() && entries_.next == &entries_;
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

bool CancelFunc::EndUnlessUnobserved() {
  if (!state_) return false;
  // Nobody else holds the scope, so nobody can take hold of it meanwhile;
  // a parent ending at the same time only ends it sooner.
  if (state_.use_count() == 1 && state_->Unobserved()) return true;
  (*this)();
  return false;
}

Ctx CancelFunc::Context() const {
  if (!state_) return Ctx();
  // Every cancel state lives in the node of its ctx.
  std::shared_ptr<const detail::CtxNode> node = std::static_pointer_cast<detail::CancelNode>(state_);
  return CtxAccess::make(std::move(node));
}

bool AfterFuncHandle::Stop() {
  std::shared_ptr<CancelState> state = state_.lock();
  state_.reset();
  detail::Entry* e = entry_;
  entry_ = nullptr;
  return state && state->Remove(e);
}

Ctx Background() { return Ctx(); }

namespace {

CancelState* StateOf(const Ctx& parent) {
  const auto& node = CtxAccess::node(parent);
  return node ? node->cancel : nullptr;
}

std::shared_ptr<detail::CancelNode> NewCancelNode(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  auto node = std::make_shared<detail::CancelNode>(CtxAccess::node(parent), StateOf(parent), deadline);
  node->Attach();
  return node;
}

}  // namespace

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  CancelState* up = StateOf(parent);
  auto node = NewCancelNode(parent, up ? up->deadline() : std::nullopt);
  return {CtxAccess::make(node), CtxAccess::cancelFunc(std::move(node))};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  CancelState* up = StateOf(parent);
  if (up && up->deadline() && *up->deadline() <= deadline) return WithCancel(parent);
  auto node = NewCancelNode(parent, deadline);
  if (!node->done()) {
    if (deadline <= Clock::now()) node->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
    else detail::DeadlineScheduler::Get().Schedule(node, deadline);
  }
  return {CtxAccess::make(node), CtxAccess::cancelFunc(std::move(node))};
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

namespace detail {

AfterFuncHandle RegisterAfterFunc(CancelState& state, Entry* e) {
  if (state.Add(e)) return CtxAccess::handle(state.weak_from_this(), e);
  e->Run();
  delete e;
  return {};
}

}  // namespace detail

}  // namespace ferni::lib::async
