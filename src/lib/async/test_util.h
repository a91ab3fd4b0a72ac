// Helpers for the tests of this folder.
#pragma once

#include <chrono>
#include <thread>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/async/task.h"

namespace ferni::lib::async::testing {

// Turns a lambda into a task that keeps the lambda (and so its captures)
// alive while it runs: a lambda coroutine's captures live in the closure,
// which a temporary would take away at the end of the statement.
template <class F>
auto Coro(F f) -> decltype(f()) {
  co_return co_await f();
}

// Runs the lambda's task on loop and waits here for its result.
template <class F>
auto RunOnLoop(Loop& loop, F f) {
  return SpawnFuture(loop.Executor(), Coro(std::move(f))).get();
}

// Polls cond until it holds; false after a generous bound.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Returns once every handler queued on loop before this call has run.
inline void Drain(Loop& loop) {
  SpawnFuture(loop.Executor(), []() -> Task<void> { co_return; }()).get();
}

}  // namespace ferni::lib::async::testing
