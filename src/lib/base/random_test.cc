#include "lib/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace ferni::lib {
namespace {

TEST(RandomTest, CryptoBytesDiffer) {
  Result<std::string> a = CryptoRandBytes(32), b = CryptoRandBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CryptoRandBytes(0)->empty());
}

// Draws enough values to see every outcome and no outcome out of range;
// a biased or off-by-one mapping shows up as a missing or extra value.
TEST(RandomTest, RangesAreCoveredAndRespected) {
  std::set<uint64_t> crypto_seen, fast_seen;
  for (int i = 0; i < 2000; i++) {
    Result<uint64_t> c = CryptoRandN(7);
    ASSERT_TRUE(c.ok());
    crypto_seen.insert(*c);
    fast_seen.insert(FastRandN(7));
  }
  EXPECT_EQ(crypto_seen, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fast_seen, crypto_seen);
  EXPECT_EQ(*CryptoRandN(1), 0u);
  EXPECT_EQ(FastRandN(1), 0u);
  // The full 64-bit range works without overflow.
  EXPECT_TRUE(CryptoRandN(UINT64_MAX).ok());
  FastRandN(UINT64_MAX);
}

TEST(RandomTest, FastFloatInUnitInterval) {
  double sum = 0;
  for (int i = 0; i < 10000; i++) {
    double f = FastRandFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    sum += f;
  }
  EXPECT_NEAR(sum / 10000, 0.5, 0.05);
}

TEST(RandomTest, TextFromAlphabet) {
  const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  Result<std::string> id = CryptoRandText(9, alphabet);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 9u);
  EXPECT_EQ(id->find_first_not_of(alphabet), std::string::npos);

  // An alphabet that does not divide 256 still reaches every character
  // (and only those), including across refills of the internal buffer.
  Result<std::string> long_text = CryptoRandText(5000, "xyz");
  ASSERT_TRUE(long_text.ok());
  EXPECT_EQ(long_text->size(), 5000u);
  EXPECT_EQ(long_text->find_first_not_of("xyz"), std::string::npos);
  for (char c : std::string("xyz")) EXPECT_NE(long_text->find(c), std::string::npos);
}

TEST(RandomTest, ThreadsGetDifferentFastSequences) {
  uint64_t here = FastRandUint64();
  uint64_t there = 0;
  std::thread([&] { there = FastRandUint64(); }).join();
  EXPECT_NE(here, there);
}

}  // namespace
}  // namespace ferni::lib
