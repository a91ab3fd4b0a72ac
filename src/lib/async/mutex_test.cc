/*
 * These tests drive both locks with competing coroutines and check exclusion, order of service and
 * what happens when a waiter leaves early. Most hold the lock first so that others have to queue,
 * then release or cancel and look at who got in. Yielding to the loop at chosen points lets
 * spawned coroutines reach their wait before the next step.
 */
#include "lib/async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "lib/async/test_util.h"
#include "lib/async/timer.h"

namespace ferni::lib::async {
namespace {

using namespace std::chrono_literals;
using testing::Coro;
using testing::RunOnLoop;

// Yields to the loop, so that others get a chance to run in between.
Task<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutexTest, ExcludesUnderContentionFromSeveralLoops) {
  Runtime rt({.loops = 4, .blocking_threads = 1});
  AsyncMutex mu;
  // A plain int on purpose: coroutines on four loops change it, so the final count is right only
  // if the lock excludes them.
  int counter = 0;  // guarded by mu only
  std::atomic<int> inside{0}, overlaps{0};
  for (int i = 0; i < 80; ++i) {
    rt.Spawn(Coro([&]() -> Task<void> {
      for (int round = 0; round < 20; ++round) {
        LockGuard g = co_await mu.Lock();
        // A previous value other than 0 means that another coroutine was inside at the same time.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        int seen = counter;
        // Suspending between the read and the write gives a second holder the chance to read the
        // same value, which would lose an increment and leave the total below 1600.
        co_await Yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  rt.Join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 80 * 20);
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrder) {
  Runtime rt({.loops = 1});
  AsyncMutex mu;
  std::vector<int> order = RunOnLoop(rt.LoopAt(0), [&]() -> Task<std::vector<int>> {
    std::vector<int> got;
    // Taken before the others start, so that all ten have to queue.
    LockGuard held = co_await mu.Lock();
    TaskGroup group;
    // Each waiter queues up as soon as it starts, in spawn order.
    for (int i = 0; i < 10; ++i) {
      group.Spawn(co_await asio::this_coro::executor, Coro([&, i]() -> Task<void> {
                    LockGuard g = co_await mu.Lock();
                    got.push_back(i);
                    // The holder suspends with the lock in hand, so the next one gets it through
                    // the queue and not just because the previous coroutine ran to its end.
                    co_await Yield();
                  }));
    }
    co_await Yield();
    held.Unlock();
    // The tasks write to got by reference, so they must have finished before it is returned.
    co_await group.Wait();
    co_return got;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncMutexTest, WaiterThatGivesUpNeitherGetsNorBlocksTheLock) {
  Runtime rt({.loops = 2});
  AsyncMutex mu;
  LockGuard held = mu.TryLock();
  ASSERT_TRUE(held.owns_lock());
  // The same thread asks again and gets an empty guard at once; TryLock() doesn't wait.
  EXPECT_FALSE(mu.TryLock().owns_lock());

  auto [ctx, cancel] = WithCancel(Background());
  std::future<bool> gave_up = SpawnFuture(rt.LoopAt(0).Executor(), Coro([&, ctx = ctx]() -> Task<bool> {
                                            Result<LockGuard> g = co_await mu.Lock(ctx);
                                            co_return !g.ok() && Is(g.error(), ErrCanceled());
                                          }));
  std::future<bool> next = SpawnFuture(rt.LoopAt(1).Executor(), Coro([&]() -> Task<bool> {
                                         Result<LockGuard> g = co_await mu.Lock(Background());
                                         co_return g.ok() && g->owns_lock();
                                       }));
  testing::Drain(rt.LoopAt(0));
  testing::Drain(rt.LoopAt(1));
  cancel();
  // held is still locked here, so the cancelled waiter finished without ever getting the lock.
  EXPECT_TRUE(gave_up.get());
  held.Unlock();
  // The second waiter gets the lock although the one that queued on the other loop gave up.
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(mu.TryLock().owns_lock());  // the winner's guard is gone: free again
}

TEST(AsyncMutexTest, CancelledTaskStopsWaiting) {
  Runtime rt({.loops = 1});
  AsyncMutex mu;
  LockGuard held = mu.TryLock();
  TaskGroup group;
  std::atomic<bool> aborted{false};
  group.Spawn(rt.LoopAt(0).Executor(), Coro([&]() -> Task<void> {
                try {
                  LockGuard g = co_await mu.Lock();
                } catch (const boost::system::system_error& e) {
                  // The overload without a ctx reports cancellation by throwing, so the code is
                  // caught and kept for the check below.
                  aborted = e.code() == asio::error::operation_aborted;
                }
              }));
  testing::Drain(rt.LoopAt(0));
  group.Cancel();
  // Waits for the task to end before aborted is read and the lock is released.
  group.WaitBlocking();
  EXPECT_TRUE(aborted.load());
  held.Unlock();
  // TryLock() succeeds only if the lock is free and the queue is empty, so the cancelled waiter
  // left no entry behind and was not granted the lock.
  EXPECT_TRUE(mu.TryLock().owns_lock());
}

TEST(AsyncRWMutexTest, ReadersShareWritersExclude) {
  Runtime rt({.loops = 1});
  AsyncRWMutex rw;
  std::vector<std::string> log = RunOnLoop(rt.LoopAt(0), [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> events;
    LockGuard r1 = co_await rw.RLock();
    LockGuard r2 = co_await rw.RLock();  // readers together
    TaskGroup group;
    auto ex = co_await asio::this_coro::executor;
    group.Spawn(ex, Coro([&]() -> Task<void> {
                  LockGuard w = co_await rw.Lock();
                  events.push_back("writer");
                }));
    // Lets the writer reach its Lock() and queue before the late reader is spawned; otherwise
    // their order would not be fixed.
    co_await Yield();
    // A writer waits: a later reader queues behind it.
    group.Spawn(ex, Coro([&]() -> Task<void> {
                  LockGuard r = co_await rw.RLock();
                  events.push_back("late reader");
                }));
    co_await Yield();
    // Logged before either unlock, and nothing suspends until group.Wait(), so this entry comes
    // first.
    events.push_back("readers done");
    // One reader is left after this, so the writer still waits; the second unlock brings the count
    // to 0 and hands the lock over.
    r1.Unlock();
    r2.Unlock();
    co_await group.Wait();
    co_return events;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"readers done", "writer", "late reader"}));
}

TEST(AsyncRWMutexTest, WriterGivingUpLetsReadersBehindItIn) {
  Runtime rt({.loops = 1});
  AsyncRWMutex rw;
  bool reader_got_in = RunOnLoop(rt.LoopAt(0), [&]() -> Task<bool> {
    // Kept to the end of the coroutine, so the second reader can't owe its turn to this guard's
    // release.
    LockGuard r = co_await rw.RLock();
    auto [ctx, cancel] = WithCancel(Background());
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group;
    bool got_in = false;
    // The result is dropped because this writer is there only to block the queue and then leave.
    group.Spawn(ex, Coro([&, ctx = ctx]() -> Task<void> { (void)co_await rw.Lock(ctx); }));
    co_await Yield();
    group.Spawn(ex, Coro([&]() -> Task<void> {
                  LockGuard r2 = co_await rw.RLock();
                  got_in = true;
                }));
    co_await Yield();
    cancel();  // the writer leaves while the first reader still holds the lock
    // Returns only once the second reader is in, which raises the reader count from 1 to 2. If the
    // writer's leaving didn't pass the turn on, this wait would not end.
    co_await group.Wait();
    co_return got_in;
  });
  EXPECT_TRUE(reader_got_in);
}

}  // namespace
}  // namespace ferni::lib::async
