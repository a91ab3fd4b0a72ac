/*
 * Checks the system clock against std::chrono, steps a manual clock by hand, and swaps the clock
 * behind the free functions Now, Since and Until. A ScopedDefaultClock points those functions at a
 * ManualClock for the length of a block.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/time/clock.h"

namespace ferni::lib {
namespace {

TEST(Clock, SystemClockReadsTheWallClock) {
  const auto before = std::chrono::system_clock::now();
  const Time now = SystemClock().Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(Time::FromSystemClock(before), now);
  EXPECT_GE(Time::FromSystemClock(after), now);
  EXPECT_EQ(now.ZoneName(), "UTC");
}

TEST(Clock, ManualClockMovesWhenTold) {
  ManualClock clock(Time::FromUnix(1000));
  EXPECT_EQ(clock.Now(), Time::FromUnix(1000));
  clock.Advance(1500 * kMillisecond);
  // 1000 s plus 1500 ms carries into the seconds: 1001 s and 500'000'000 ns.
  EXPECT_EQ(clock.Now(), Time::FromUnix(1001, 500'000'000));
  // Set may move time backwards, and the zone of its argument is not kept.
  clock.Set(Time::FromUnix(5).In(Location::Fixed("X", 3600)));
  EXPECT_EQ(clock.Now(), Time::FromUnix(5));
  EXPECT_EQ(clock.Now().ZoneName(), "UTC");
}

TEST(Clock, DefaultClockCanBeSwappedForAScope) {
  ManualClock manual(Time::FromUnix(42));
  {
    ScopedDefaultClock scoped(manual);
    EXPECT_EQ(Now(), Time::FromUnix(42));
    manual.Advance(kMinute);
    EXPECT_EQ(Since(Time::FromUnix(42)), kMinute);
    // The clock stands at 102 s, so 3642 s is 3540 s away.
    EXPECT_EQ(Until(Time::FromUnix(42 + 3600)), 59 * kMinute);
  }
  // Back to the system clock.
  EXPECT_LT(Since(Time::FromSystemClock(std::chrono::system_clock::now())), kMinute);
  EXPECT_GT(Now().Unix(), 1'700'000'000);
}

TEST(Clock, ManualClockIsSafeAcrossThreads) {
  // Declared before the scope so that it is destroyed after it.
  ManualClock clock(Time::FromUnix(0));
  ScopedDefaultClock scoped(clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; j++) {
        clock.Advance(kNanosecond);
        (void)Now();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Four threads each add 1000 ns; a lost update would leave less.
  EXPECT_EQ(Now(), Time::FromUnixNano(4000));
}

}  // namespace
}  // namespace ferni::lib
