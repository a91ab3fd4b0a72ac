// Starting a coroutine on the loop thread that is running now, for work
// started many times a second (one per request): it runs at once until it
// first suspends, and its end is reported where it happens. co_spawn instead
// holds the executor's work count twice, goes through the executor to start,
// and once more to end a task that never suspended.
#pragma once

#include <exception>
#include <utility>

#include "lib/async/asio.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

namespace detail {

template <class F>
asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> InlineEntry(Task<void> task,
                                                                                                F on_done) {
  std::exception_ptr e;
  try {
    co_await std::move(task);
  } catch (...) {
    e = std::current_exception();
  }
  on_done(e);
}

}  // namespace detail

// Runs task on ex, starting here; on_done(exception_ptr) is called on ex's
// thread when it ends (with null when it returned), possibly before
// StartInline returns. on_done, and what it holds, lives until then: it can
// keep what the task works on alive. Call it only on ex's own thread, whose
// loop keeps running while the task lives (it holds no work count itself).
template <class F>
void StartInline(const asio::any_io_executor& ex, Task<void> task, F on_done) {
  asio::detail::awaitable_handler<asio::any_io_executor, void>(
      detail::InlineEntry(std::move(task), std::move(on_done)), ex, asio::cancellation_slot(),
      asio::cancellation_state(asio::cancellation_slot()))
      .launch();
}

}  // namespace ferni::lib::async
