/*
 * Checks the hashes against fixed digests, and the streaming form against the one-shot form.
 * Digests must not change between builds, so the expected values are written out as constants.
 */
#include "lib/base/hash.h"

#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

TEST(HashTest, XXHash64KnownVectors) {
  EXPECT_EQ(XXHash64(""), 0xef46db3751d8e999ull);
  EXPECT_EQ(XXHash64("a"), 0xd24ec4f1a98c6e5bull);
  EXPECT_EQ(XXHash64("abc"), 0x44bc2cf5ad770999ull);
  EXPECT_NE(XXHash64("abc", 1), XXHash64("abc"));
}

TEST(HashTest, StreamEqualsOneShot) {
  std::string data;
  // 31 is odd, so i * 31 runs through all 256 byte values before repeating.
  for (int i = 0; i < 1000; i++) data.push_back(static_cast<char>(i * 31));
  XXHash64Stream stream(7);
  // Uneven pieces cross the internal 32-byte block boundary.
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 2 % 61 + 1) {
    // Steps go 1, 3, 7, 15, 31, 2, 5 and so on; substr shortens the last piece.
    stream.Update(std::string_view(data).substr(pos, step));
  }
  EXPECT_EQ(stream.Sum64(), XXHash64(data, 7));
  stream.Reset();
  EXPECT_EQ(stream.Sum64(), XXHash64(""));
  XXHash64Stream copy = stream;
  copy.Update("abc");
  EXPECT_EQ(copy.Sum64(), XXHash64("abc"));
  EXPECT_EQ(stream.Sum64(), XXHash64(""));  // the copy is independent
}

TEST(HashTest, FNV1a) {
  EXPECT_EQ(FNV1a32(""), 0x811c9dc5u);
  EXPECT_EQ(FNV1a32("a"), 0xe40c292cu);
  EXPECT_EQ(FNV1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(FNV1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace ferni::lib
