// Blocking work (file I/O, hashing, fsync, name resolution) runs on a fixed
// pool of threads apart from the event loops; the awaiting coroutine resumes on
// its own loop with the result.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "lib/async/task.h"

namespace ferni::lib::async {

namespace detail {
struct BlockingPoolState;

// A callable that lives in the awaiting coroutine's frame for the whole wait.
struct JobRef {
  void* target;
  void (*call)(void*);
  template <class F>
  static JobRef To(F& f) {
    return {&f, [](void* p) { (*static_cast<F*>(p))(); }};
  }
};
}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Stop()s.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn() on a pool thread and gives its result (or rethrows what it
  // threw). The wait is not cut short by cancellation: fn may use the
  // caller's locals. After Stop, fn runs on the calling thread.
  template <class Fn>
  Task<std::invoke_result_t<Fn&>> Run(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      auto job = [&] {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
      };
      co_await RunErased(detail::JobRef::To(job));
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      auto job = [&] {
        try {
          result.emplace(fn());
        } catch (...) {
          failure = std::current_exception();
        }
      };
      co_await RunErased(detail::JobRef::To(job));
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

  // Lets queued work finish, then joins the threads. Idempotent.
  void Stop();
  std::size_t Threads() const;

 private:
  // job is called exactly once, on a pool thread, while the caller waits.
  Task<void> RunErased(detail::JobRef job);

  std::unique_ptr<detail::BlockingPoolState> state_;
};

// Runs fn() on the blocking pool of the runtime whose loop runs the calling
// coroutine (see BlockingPool::Run). Must be awaited on a runtime loop.
BlockingPool& CurrentBlockingPool();
template <class Fn>
Task<std::invoke_result_t<Fn&>> RunBlocking(Fn fn) {
  return CurrentBlockingPool().Run(std::move(fn));
}

}  // namespace ferni::lib::async
