#include "lib/base/striped_counter.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

TEST(StripedCounterTest, ThreadsCountOnTheirOwnLinesAndReadsSumThem) {
  StripedCounter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {  // more threads than lines: some share one
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) c.Add(2);
      for (int i = 0; i < 10000; ++i) c.Add(-1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(c.Load(), 12 * 10000);
  // A line may go below zero while the total does not.
  std::thread([&c] { EXPECT_EQ(c.Add(5) - c.Add(-5), 5); }).join();
  EXPECT_EQ(c.Load(), 12 * 10000);
}

}  // namespace
}  // namespace ferni::lib
