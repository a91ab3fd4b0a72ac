// Starting coroutines: in the background under a TaskGroup (tracked, so that
// shutdown can cancel them and wait for them), or so that their result can be
// awaited from another loop or waited for from a plain thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "lib/async/asio.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

// Called with an exception that escaped a background task (by default: a line
// on standard error). Cancellation requested by the task's group is not
// reported.
void SetUnhandledExceptionHook(std::function<void(std::exception_ptr)> hook);
void ReportUnhandledException(std::exception_ptr e);

namespace detail {
struct TaskGroupState;
}

// The background tasks of one owner.
class TaskGroup {
 public:
  TaskGroup();
  // Cancels the tasks still running; they end on their own loops.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on ex. False (and the task is dropped unstarted) once the
  // group is closed.
  bool Spawn(const asio::any_io_executor& ex, Task<void> task);
  // Cancels every running task (from any thread): what each awaits completes
  // with operation_aborted, and so does every later co_await in it.
  void Cancel();
  // Cancels, and refuses new tasks from now on.
  void Close();

  std::size_t Running() const;
  // Resumes once no task runs.
  Task<void> Wait();
  // Blocks until no task runs. Never call it on a loop thread.
  void WaitBlocking();

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

namespace detail {

template <class T>
Task<void> StoreResult(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs task as its own coroutine on ex, completing through token (built on
// use_awaitable); results need not be default-constructible.
template <class T, class Token>
Task<T> SpawnAndAwait(asio::any_io_executor ex, Task<T> task, Token token) {
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(ex, std::move(task), token);
  } else {
    std::optional<T> out;
    co_await asio::co_spawn(ex, StoreResult(std::move(task), &out), token);
    co_return std::move(*out);
  }
}

template <class T>
Task<void> FulfilPromise(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Runs task on another loop's executor and awaits its result here; cancelling
// the awaiting task cancels it.
template <class T>
Task<T> RunOn(asio::any_io_executor ex, Task<T> task) {
  return detail::SpawnAndAwait(std::move(ex), std::move(task), asio::use_awaitable);
}

// Starts task on ex; the future gives its result or exception (for plain
// threads: main, tests). The task is not tracked by any group.
template <class T>
std::future<T> SpawnFuture(const asio::any_io_executor& ex, Task<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  asio::co_spawn(ex, detail::FulfilPromise(std::move(task), std::move(promise)), asio::detached);
  return future;
}

}  // namespace ferni::lib::async
