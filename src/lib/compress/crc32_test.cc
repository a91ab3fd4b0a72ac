#include "lib/compress/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace ferni::lib::compress {
namespace {

TEST(Crc32Test, KnownValue) {
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, ""), 0u);
}

// Every length through several block sizes, at every alignment, from a fresh
// and from a running CRC, must match the table walk.
TEST(Crc32Test, MatchesTableWalkAtEveryLengthAndAlignment) {
  std::string data(3000 + 16, '\0');
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 23);
  }
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t n = 0; n <= 3000; n += (n < 1200 ? 1 : 61)) {
      const std::string_view piece(data.data() + offset, n);
      for (uint32_t start : {0u, 0xDEADBEEFu}) {
        ASSERT_EQ(Crc32(start, piece), Crc32Portable(start, piece)) << "offset " << offset << " length " << n;
      }
    }
  }
}

TEST(Crc32Test, ChainsAcrossPieces) {
  const std::string data(1 << 20, 'z');
  const uint32_t whole = Crc32Portable(0, data);
  for (size_t cut : {1u, 255u, 256u, 4097u, 700000u}) {
    const std::string_view v(data);
    EXPECT_EQ(Crc32(Crc32(0, v.substr(0, cut)), v.substr(cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace ferni::lib::compress
