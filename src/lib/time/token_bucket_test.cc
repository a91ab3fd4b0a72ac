#include "lib/time/token_bucket.h"

#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

TEST(TokenBucket, BurstThenRefillAtRate) {
  const auto t0 = TokenBucket::Clock::now();
  TokenBucket b(1000, 1000, t0);
  int taken = 0;
  for (int i = 0; i < 1001; ++i) taken += b.Take(t0);
  EXPECT_EQ(taken, 1000);  // the 1001st at once is refused
  EXPECT_FALSE(b.Take(t0 + std::chrono::microseconds(500)));
  EXPECT_TRUE(b.Take(t0 + std::chrono::milliseconds(2)));
  // A long pause refills up to the burst, no more.
  taken = 0;
  for (int i = 0; i < 1500; ++i) taken += b.Take(t0 + std::chrono::seconds(10));
  EXPECT_EQ(taken, 1000);
}

}  // namespace
}  // namespace ferni::lib
