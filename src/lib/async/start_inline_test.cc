/*
 * Checks that StartInline runs a task on the calling loop up to its first suspension before it
 * returns, and hands the task's exception, or null, to a completion callback. One test takes a
 * task that suspends and is woken from the test thread, then one that throws without suspending.
 */
#include "lib/async/start_inline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "lib/async/event.h"
#include "lib/async/test_util.h"

namespace ferni::lib::async {
namespace {

using testing::Eventually;

Task<void> StepThenWait(std::atomic<int>& step, Event& go) {
  step = 1;
  co_await go.Wait();
  step = 2;
}

Task<void> Throw() {
  throw std::runtime_error("boom");
  // Never reached; the keyword makes this function a coroutine, so the exception ends the task
  // instead of leaving the call.
  co_return;
}

TEST(StartInlineTest, RunsUntilItSuspendsThenEndsOnItsLoop) {
  Runtime rt({.loops = 1, .blocking_threads = 1});
  Loop& loop = rt.LoopAt(0);
  Event go;
  std::atomic<int> step{0};
  std::atomic<bool> done{false}, clean{false}, same_loop{false};
  testing::RunOnLoop(loop, [&]() -> Task<void> {
    StartInline(loop.Executor(), StepThenWait(step, go), [&](std::exception_ptr e) {
      clean = e == nullptr;
      same_loop = Loop::Current() == &loop;
      done = true;
    });
    EXPECT_EQ(step.load(), 1);
    EXPECT_FALSE(done.load());
    co_return;
  });
  // Set from outside the loop, so same_loop shows the completion came back to it.
  go.Set();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(step.load(), 2);
  EXPECT_TRUE(clean.load());
  EXPECT_TRUE(same_loop.load());

  // One that never suspends has ended, its exception with it, on return.
  testing::RunOnLoop(loop, [&]() -> Task<void> {
    std::string what;
    StartInline(loop.Executor(), Throw(), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      }
    });
    EXPECT_EQ(what, "boom");
    co_return;
  });
  rt.Join();
}

}  // namespace
}  // namespace ferni::lib::async
