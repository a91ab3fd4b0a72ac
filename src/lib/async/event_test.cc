/*
 * These tests run waits from several loops and from a plain thread against one event, and check
 * who wakes, where and with which result. They cover setting before and after the wait, a deadline
 * that ends one wait but not another, and both orders of destruction between event and runtime.
 */
#include "lib/async/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/async/test_util.h"

namespace ferni::lib::async {
namespace {

using namespace std::chrono_literals;
using testing::Coro;

TEST(EventTest, SetWakesEveryWaiterOnEveryLoopAndThread) {
  Runtime rt({.loops = 3, .blocking_threads = 1});
  Event ev;
  std::atomic<int> woken{0};
  std::vector<Loop*> resumed_on(9, nullptr);
  for (int i = 0; i < 9; ++i) {
    Loop* loop = &rt.LoopAt(i % 3);
    loop->Spawn(Coro([&, i]() -> Task<void> {
      // Odd i takes the overload without a ctx and even i the one with it. As i % 3 picks the
      // loop, each loop runs both: loop 0 gets 0, 3 and 6.
      if (i % 2) co_await ev.Wait();
      else EXPECT_TRUE((co_await ev.Wait(Background())).ok());
      resumed_on[i] = Loop::Current();
      woken.fetch_add(1);
    }));
  }
  std::thread blocked([&] {
    ev.WaitBlocking();
    woken.fetch_add(1);
  });
  for (std::size_t i = 0; i < 3; ++i) testing::Drain(rt.LoopAt(i));
  EXPECT_EQ(woken.load(), 0);
  std::thread([&] { ev.Set(); }).join();
  blocked.join();
  rt.Join();
  // Nine coroutines and one blocked thread make 10.
  EXPECT_EQ(woken.load(), 10);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(resumed_on[i], &rt.LoopAt(i % 3));
}

TEST(EventTest, WaitAfterSetReturnsAtOnce) {
  Runtime rt({.loops = 1});
  Event ev;
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.IsSet());
  auto [ended, cancel] = WithCancel(Background());
  // The ctx has ended before the wait begins, so an ok result shows that the flag is tested first.
  cancel();
  // Already set wins over an ended ctx.
  Error err = testing::RunOnLoop(rt.LoopAt(0), [&]() -> Task<Error> {
    co_await ev.Wait();
    co_return co_await ev.Wait(ended);
  });
  EXPECT_TRUE(err.ok());
  ev.WaitBlocking();
}

TEST(EventTest, WaiterGivesUpWhenItsCtxEnds) {
  Runtime rt({.loops = 2});
  Event ev;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  std::future<Error> gave_up = SpawnFuture(rt.LoopAt(0).Executor(), ev.Wait(ctx));
  // This waiter has no deadline and must still be woken after the other one has left.
  std::future<Error> stays = SpawnFuture(rt.LoopAt(1).Executor(), ev.Wait(Background()));
  EXPECT_TRUE(Is(gave_up.get(), ErrDeadlineExceeded()));
  ev.Set();
  EXPECT_TRUE(stays.get().ok());
}

TEST(EventTest, DestroyedEventReleasesItsWaiters) {
  Runtime rt({.loops = 1});
  auto ev = std::make_unique<Event>();
  std::future<Error> waiting = SpawnFuture(rt.LoopAt(0).Executor(), ev->Wait(Background()));
  testing::Drain(rt.LoopAt(0));
  ev.reset();
  // The wait fails although Background() was not cancelled, so the error comes from the
  // destructor's AbortAll().
  EXPECT_TRUE(Is(waiting.get(), ErrCanceled()));
}

// An event that outlives the runtime while an untracked coroutine waits on
// it: the waiter goes away with its loop.
TEST(EventTest, EventOutlivesTheRuntime) {
  // Declared outside the block so that the runtime is destroyed first and Set() runs afterwards.
  Event ev;
  {
    Runtime rt({.loops = 1});
    asio::co_spawn(rt.LoopAt(0).Executor(), ev.Wait(), asio::detached);
    testing::Drain(rt.LoopAt(0));
  }
  ev.Set();
}

}  // namespace
}  // namespace ferni::lib::async
