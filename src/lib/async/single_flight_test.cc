/*
 * Checks how SingleFlight shares one run among callers, both coroutines on three loops and plain
 * threads. Each concurrent test holds the running function at a gate, waits until the hash functor
 * has counted enough look-ups to show that the callers have joined, and then opens the gate.
 * Opening it sooner could let a run finish before a late caller arrives, which would start a
 * second run.
 */
#include "lib/async/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/test_util.h"

namespace ferni::lib::async {
namespace {

using testing::Coro;

// Counts look-ups of the group's map, which happen under its lock when a
// caller joins or a call finishes: a test can tell when callers have joined.
struct CountingHash {
  // Static because the map hashes with its own copy of the functor, while the tests wait through
  // the type.
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline int lookups = 0;

  std::size_t operator()(const std::string& s) const {
    {
      std::lock_guard lock(mu);
      ++lookups;
    }
    changed.notify_all();
    return std::hash<std::string>()(s);
  }
  static void Reset() {
    std::lock_guard lock(mu);
    lookups = 0;
  }
  static void AwaitLookups(int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return lookups >= n; });
  }
};

using Group = SingleFlight<std::string, Result<int>, CountingHash>;

class SingleFlightTest : public ::testing::Test {
 protected:
  // The count outlives a test, so it starts again from zero before each one.
  void SetUp() override { CountingHash::Reset(); }
  Runtime rt_{{.loops = 3, .blocking_threads = 2}};
  Group group_;
};

TEST_F(SingleFlightTest, ConcurrentCallersShareOneRun) {
  Event gate;
  std::atomic<int> runs{0};
  constexpr int kCallers = 12;
  std::vector<std::future<Result<int>>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(SpawnFuture(rt_.LoopAt(i % 3).Executor(), Coro([&]() -> Task<Result<int>> {
                                    co_return co_await group_.Do("k", [&]() -> Task<Result<int>> {
                                      runs.fetch_add(1);
                                      co_await gate.Wait();
                                      co_return 42;
                                    });
                                  })));
  }
  // No call can finish while the gate is shut, so 12 look-ups mean 12 joins.
  CountingHash::AwaitLookups(kCallers);
  gate.Set();
  for (auto& f : results) {
    Result<int> r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 42);
  }
  EXPECT_EQ(runs.load(), 1);

  // Nothing is kept: the next call runs again.
  Result<int> again = testing::RunOnLoop(rt_.LoopAt(0), [&]() -> Task<Result<int>> {
    co_return co_await group_.Do("k", [&]() -> Task<Result<int>> {
      runs.fetch_add(1);
      co_return 43;
    });
  });
  // 43 instead of 42 shows that the second function ran and no old result was handed out.
  EXPECT_EQ(*again, 43);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(SingleFlightTest, ErrorsAndExceptionsReachEveryCaller) {
  Event gate;
  const Error failure("upstream unavailable");
  // key and throws are copied into the coroutine, as the parameters are gone once call returns.
  auto call = [&](std::string key, bool throws) {
    return SpawnFuture(rt_.LoopAt(0).Executor(), Coro([&, key, throws]() -> Task<Result<int>> {
                         co_return co_await group_.Do(key, [&, throws]() -> Task<Result<int>> {
                           co_await gate.Wait();
                           if (throws) throw std::runtime_error("bug");
                           // An error is an ordinary value of Result and is shared as such; the
                           // throw above travels as an exception_ptr and is rethrown for each
                           // caller.
                           co_return failure;
                         });
                       }));
  };
  auto e1 = call("err", false), e2 = call("err", false);
  auto x1 = call("exc", true), x2 = call("exc", true);
  // Two keys with two callers each: one leads and one waits per key.
  CountingHash::AwaitLookups(4);
  gate.Set();
  for (auto* f : {&e1, &e2}) {
    Result<int> r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), failure));
  }
  for (auto* f : {&x1, &x2}) EXPECT_THROW(f->get(), std::runtime_error);
}

TEST_F(SingleFlightTest, BlockingCallersAndForget) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> runs{0};
  // Each run returns its own number, which tells whose result a caller received.
  auto slow = [&]() -> Result<int> {
    int n = runs.fetch_add(1) + 1;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    return n;
  };
  std::vector<Result<int>> got(4, Error("unset"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { got[i] = group_.DoBlocking("b", slow); });
  CountingHash::AwaitLookups(3);
  // After Forget, a new caller starts its own run instead of joining.
  group_.Forget("b");
  threads.emplace_back([&] { got[3] = group_.DoBlocking("b", slow); });
  // Three joins, the look-up made by Forget's erase and the fourth caller's join make five.
  CountingHash::AwaitLookups(5);
  {
    std::lock_guard lock(gate_mu);
    // Set under the mutex, so a run between its check and its sleep cannot miss the notification.
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*got[i], *got[0]);
  // The two runs are numbered 1 and 2, but either may take its number first, so the results are
  // compared with each other and not with fixed values.
  EXPECT_NE(*got[3], *got[0]);
}

}  // namespace
}  // namespace ferni::lib::async
