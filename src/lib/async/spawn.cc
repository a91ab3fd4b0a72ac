/*
 * Tracks background coroutines so that their owner can cancel them and wait for them, and reports
 * exceptions that escape them. Spawn lists a record in the group's shared state and starts the
 * coroutine with a completion handler, whose destruction takes the record out again. Cancellation
 * is posted to each task's own executor. The handlers co-own the state, so tasks may outlive the
 * TaskGroup.
 */
#include "lib/async/spawn.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>

#include "lib/async/event.h"

namespace ferni::lib::async {
namespace {

std::mutex hook_mu;
// Call with hook_mu held. The function object is never deleted, so it can still be used while
// statics are destroyed at exit.
std::function<void(std::exception_ptr)>& Hook() {
  static auto* hook = new std::function<void(std::exception_ptr)>();
  return *hook;
}

bool IsAborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void SetUnhandledExceptionHook(std::function<void(std::exception_ptr)> hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

void ReportUnhandledException(std::exception_ptr e) {
  std::function<void(std::exception_ptr)> hook;
  {
    std::lock_guard lock(hook_mu);
    // Copied so that the hook runs without the lock and may itself replace the hook. A thread may
    // thus still be in the old hook after a new one is set.
    hook = Hook();
  }
  if (hook) {
    hook(e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "unhandled exception in a background task: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "unhandled exception in a background task\n");
  }
}

namespace detail {

struct TaskRecord {
  explicit TaskRecord(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;  // emitted on ex only
  // List iterators stay valid while other tasks come and go, so Finish can erase its entry without
  // a search.
  std::list<std::shared_ptr<TaskRecord>>::iterator where;
  bool spawned = false;  // guarded by the group's mutex
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
};

struct TaskGroupState {
  mutable std::mutex mu;
  std::condition_variable idle_cv;
  std::list<std::shared_ptr<TaskRecord>> running;
  std::shared_ptr<Event> idle;  // made by Wait, set when the last task ends
  bool closed = false;

  // With mu held.
  static void PostCancel(const std::shared_ptr<TaskRecord>& rec) {
    // The captured record keeps the signal alive until this runs; a task that ended in the
    // meantime is skipped.
    asio::post(rec->ex, [rec] {
      if (!rec->finished.load()) rec->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void Finish(const std::shared_ptr<TaskRecord>& rec) {
    std::shared_ptr<Event> now_idle;
    {
      std::lock_guard lock(mu);
      rec->finished = true;
      running.erase(rec->where);
      // Moving the event out makes a later Wait create a fresh one instead of finding it already
      // set.
      if (running.empty()) now_idle = std::move(idle);
    }
    idle_cv.notify_all();
    if (now_idle) now_idle->Set();
  }
};

// The completion handler of a group's task. The task counts as running until
// this handler is gone, whether it ran or was dropped with its loop.
struct TaskDone {
  std::shared_ptr<TaskGroupState> group;
  std::shared_ptr<TaskRecord> rec;

  TaskDone(std::shared_ptr<TaskGroupState> g, std::shared_ptr<TaskRecord> r)
      : group(std::move(g)), rec(std::move(r)) {}
  // A moved-from handler has a null rec, so Finish runs once per task, from the last holder.
  TaskDone(TaskDone&&) noexcept = default;
  TaskDone& operator=(TaskDone&&) noexcept = default;
  ~TaskDone() {
    if (rec) group->Finish(rec);
  }

  void operator()(std::exception_ptr e) const {
    // An operation_aborted that the group did not ask for is still reported.
    if (e && !(rec->cancel_requested.load() && IsAborted(e))) ReportUnhandledException(e);
  }
};

}  // namespace detail

TaskGroup::TaskGroup() : state_(std::make_shared<detail::TaskGroupState>()) {}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Spawn(const asio::any_io_executor& ex, Task<void> task) {
  auto rec = std::make_shared<detail::TaskRecord>(ex);
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    // Listed before co_spawn, so where is valid however soon the task ends.
    rec->where = state_->running.insert(state_->running.end(), rec);
  }
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(rec->signal.slot(), detail::TaskDone(state_, rec)));
  // Cancel leaves the signal alone until co_spawn has hooked into it.
  std::lock_guard lock(state_->mu);
  rec->spawned = true;
  // Catches a Cancel that came between the listing and here: it set the flag but posted nothing.
  if (rec->cancel_requested.load()) detail::TaskGroupState::PostCancel(rec);
  return true;
}

void TaskGroup::Cancel() {
  std::lock_guard lock(state_->mu);
  for (const auto& rec : state_->running) {
    // The exchange lets only the first request post a signal.
    if (rec->cancel_requested.exchange(true)) continue;
    if (rec->spawned) detail::TaskGroupState::PostCancel(rec);
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(state_->mu);
    // Closing comes before cancelling: a concurrent Spawn is either refused or already listed for
    // Cancel to find.
    state_->closed = true;
  }
  Cancel();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

Task<void> TaskGroup::Wait() {
  std::shared_ptr<Event> idle;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->running.empty()) {
      // Waiters share one event until the group next becomes empty.
      if (!state_->idle) state_->idle = std::make_shared<Event>();
      idle = state_->idle;
    }
  }
  if (idle) co_await idle->Wait();
}

void TaskGroup::WaitBlocking() {
  std::unique_lock lock(state_->mu);
  state_->idle_cv.wait(lock, [&] { return state_->running.empty(); });
}

}  // namespace ferni::lib::async
