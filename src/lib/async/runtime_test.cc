/*
 * Runs the runtime, its task groups and its blocking pool on real threads, with one Runtime built
 * per test. Coroutines report through atomics, futures or helpers that run them on a chosen loop,
 * and the test thread, which belongs to no loop, checks what came back. Leaving the scope stops
 * and joins the runtime, so the tests that put it in an inner block can check their counters after
 * every loop thread has gone.
 */
#include "lib/async/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/async/event.h"
#include "lib/async/mutex.h"
#include "lib/async/test_util.h"
#include "lib/async/timer.h"
#include "lib/async/with_ctx.h"

namespace ferni::lib::async {
namespace {

using namespace std::chrono_literals;
using testing::Coro;
using testing::Eventually;
using testing::RunOnLoop;

TEST(RuntimeTest, LoopsTakeTurnsAndKnowThemselves) {
  Runtime rt({.loops = 3, .blocking_threads = 2});
  ASSERT_EQ(rt.LoopCount(), 3u);
  EXPECT_EQ(Loop::Current(), nullptr);
  std::set<std::size_t> picked;
  // The turn counter starts at 0 and is taken modulo 3, so three picks give the indices 0, 1 and
  // 2; a repeat would shrink the set.
  for (int i = 0; i < 3; ++i) picked.insert(rt.NextLoop().Index());
  EXPECT_EQ(picked.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    Loop* seen = RunOnLoop(rt.LoopAt(i), []() -> Task<Loop*> { co_return Loop::Current(); });
    EXPECT_EQ(seen, &rt.LoopAt(i));
  }
}

TEST(RuntimeTest, JoinWaitsForTasksToEnd) {
  std::atomic<int> finished{0};
  {
    Runtime rt({.loops = 2});
    for (int i = 0; i < 20; ++i) {
      rt.Spawn(Coro([&]() -> Task<void> {
        co_await Sleep(Background(), 10ms);
        finished.fetch_add(1);
      }));
    }
    // Join comes without Stop, so nothing is cancelled: it waits for the group to empty before
    // closing it, and all 20 sleeps run out in full.
    rt.Join();
    EXPECT_EQ(finished.load(), 20);
    EXPECT_EQ(rt.Tasks().Running(), 0u);
  }
}

// Every kind of pending wait ends when the runtime stops, and the tasks'
// frames are freed (the sanitizer build checks for leaks).
TEST(RuntimeTest, StopCancelsPendingWaits) {
  // The event and the mutex are declared ahead of the runtime, so they outlive the coroutines
  // still waiting on them when the loops are torn down.
  Event never_set;
  AsyncMutex held_mutex;
  LockGuard held = held_mutex.TryLock();
  ASSERT_TRUE(held.owns_lock());
  std::atomic<int> ended{0};
  std::atomic<int> aborted{0};
  {
    Runtime rt({.loops = 3});
    auto count = [&](auto body) {
      // body is captured by value because count has returned by the time the task runs.
      return Coro([&, body]() -> Task<void> {
        try {
          co_await body();
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) aborted.fetch_add(1);
        }
        ended.fetch_add(1);
      });
    };
    rt.Spawn(count([&]() -> Task<void> { co_await never_set.Wait(); }));
    rt.Spawn(count([&]() -> Task<void> { co_await Sleep(Background(), 1h); }));
    rt.Spawn(count([&]() -> Task<void> { co_await Wait(Background()); }));
    rt.Spawn(count([&]() -> Task<void> { co_await held_mutex.Lock(); }));
    rt.Spawn(count([&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }));
    // Stop reaches this sleep in two ways, by ending the context it waits on and by cancelling its
    // task.
    rt.Spawn(count([&]() -> Task<void> { co_await Sleep(rt.Context(), 1h); }));
    // An untracked coroutine is dropped with its loop.
    asio::co_spawn(rt.LoopAt(0).Executor(), never_set.Wait(), asio::detached);
    testing::Drain(rt.LoopAt(0));
    // Without Stop, Join would sit out the hour-long sleeps and wait for ever on the event that is
    // never set.
    rt.Stop();
    rt.Join();
    EXPECT_FALSE(rt.Spawn([]() -> Task<void> { co_return; }()));
  }
  // Six tasks went through count; the untracked coroutine did not, so it adds nothing.
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(aborted.load(), 3);  // the waits without a ctx throw; the others return errors
}

TEST(RuntimeTest, ExceptionsReachTheHookButCancellationDoesNot) {
  std::atomic<int> reported{0};
  std::string what;
  SetUnhandledExceptionHook([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // what needs no lock: it is written before reported goes up, and read only after the loops
      // are joined.
      what = ex.what();
    }
    reported.fetch_add(1);
  });
  {
    Runtime rt({.loops = 2});
    rt.Spawn([]() -> Task<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine, so that the throw happens inside the
      // task and not in the call that creates it.
      co_return;
    }());
    rt.Spawn([]() -> Task<void> { co_await Sleep(Background(), 1h); }());
    ASSERT_TRUE(Eventually([&] { return reported.load() == 1; }));
    rt.Stop();
    rt.Join();
  }
  // The hook is global and refers to this test's locals, so it is removed before they go.
  SetUnhandledExceptionHook(nullptr);
  EXPECT_EQ(reported.load(), 1);
  EXPECT_EQ(what, "boom");
}

TEST(RuntimeTest, TaskGroupCancelAndWait) {
  Runtime rt({.loops = 2});
  TaskGroup group;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 10; ++i) {
    group.Spawn(rt.LoopAt(i % 2).Executor(), Coro([&]() -> Task<void> {
                  // Sleep gives back an error when cut short, so only cancelled sleepers are
                  // counted.
                  if (co_await Sleep(Background(), 1h)) cancelled.fetch_add(1);
                }));
  }
  // A task counts from Spawn on, whether or not its loop has started it yet.
  EXPECT_EQ(group.Running(), 10u);
  // A coroutine on a loop waits for the group; another thread cancels it.
  std::future<void> waited = SpawnFuture(rt.LoopAt(1).Executor(), group.Wait());
  // Cancel only posts the signals, so joining this thread does not mean the tasks have ended; the
  // future does. Should they end before Wait looks, it finds the group empty and returns at once.
  std::thread([&] { group.Cancel(); }).join();
  waited.get();
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(cancelled.load(), 10);
  // Cancel is no closing: the group still takes tasks.
  EXPECT_TRUE(group.Spawn(rt.LoopAt(0).Executor(), []() -> Task<void> { co_return; }()));
  group.WaitBlocking();
  group.Close();
  EXPECT_FALSE(group.Spawn(rt.LoopAt(0).Executor(), []() -> Task<void> { co_return; }()));
}

// With no default constructor, this type can cross loops only because RunOn keeps the result in an
// optional until it is there.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(RuntimeTest, RunOnAndSpawnFuture) {
  Runtime rt({.loops = 2});
  auto on_other = [&]() -> Task<NoDefault> {
    EXPECT_EQ(Loop::Current(), &rt.LoopAt(1));
    co_return NoDefault(42);
  };
  auto [value, back_home] = RunOnLoop(rt.LoopAt(0), [&]() -> Task<std::pair<int, bool>> {
    NoDefault v = co_await RunOn(rt.LoopAt(1).Executor(), on_other());
    // RunOn moves only the inner task to loop 1; the awaiting coroutine must resume on loop 0.
    co_return std::pair{v.value, Loop::Current() == &rt.LoopAt(0)};
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(back_home);

  std::future<int> failed = SpawnFuture(rt.LoopAt(0).Executor(), []() -> Task<int> {
    throw std::runtime_error("no");
    co_return 0;
  }());
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(RuntimeTest, RunBlockingResumesOnTheCallersLoop) {
  Runtime rt({.loops = 3, .blocking_threads = 2});
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < rt.LoopCount(); ++i) {
    Loop* loop = &rt.LoopAt(i);
    for (int j = 0; j < 10; ++j) {
      // loop and j are copied since both change or end before the task runs.
      loop->Spawn(Coro([&, loop, j]() -> Task<void> {
        int got = co_await RunBlocking([&] {
          EXPECT_EQ(Loop::Current(), nullptr);  // a pool thread
          std::this_thread::sleep_for(1ms);
          return j * 2;
        });
        EXPECT_EQ(got, j * 2);
        EXPECT_EQ(Loop::Current(), loop);
        done.fetch_add(1);
      }));
    }
  }
  // Three loops with 10 tasks each make 30.
  ASSERT_TRUE(Eventually([&] { return done.load() == 30; }));

  bool thrown = RunOnLoop(rt.LoopAt(0), []() -> Task<bool> {
    try {
      co_await RunBlocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(thrown);
}

TEST(RuntimeTest, BlockingPoolRunsInlineOnceStopped) {
  Runtime rt({.loops = 1});
  BlockingPool pool(1);
  pool.Stop();
  std::thread::id ran_on;
  RunOnLoop(rt.LoopAt(0), [&]() -> Task<void> {
    co_await pool.Run([&] { ran_on = std::this_thread::get_id(); });
  });
  // A default-constructed id stands for no thread, so a different value shows that the work ran
  // although the pool was stopped.
  EXPECT_NE(ran_on, std::thread::id());
}

}  // namespace
}  // namespace ferni::lib::async
