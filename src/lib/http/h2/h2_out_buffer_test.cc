#include "lib/http/h2/h2_out_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace ferni::lib::http::detail {
namespace {

// Growing across the recycled block sizes and past them keeps every byte,
// and blocks handed back are handed out again whole.
TEST(H2OutBuffer, GrowsKeepingItsBytes) {
  for (int round = 0; round < 3; ++round) {
    H2OutBuffer buf(256, 16 * 1024);
    std::string want;
    for (std::size_t n : {100, 700, 1500, 3000, 6000, 12000, 40000}) {
      std::string piece(n, static_cast<char>('a' + (n + round) % 26));
      buf.Append(piece.data(), piece.size());
      want += piece;
      ASSERT_EQ(std::string(buf.Data(), buf.Size()), want);
      EXPECT_GE(buf.Capacity(), buf.Size());
    }
    buf.Truncate(10);
    EXPECT_EQ(std::string(buf.Data(), buf.Size()), want.substr(0, 10));
    buf.Release();
    EXPECT_EQ(buf.Capacity(), 0u);
    buf.Append("xyz", 3);
    EXPECT_EQ(std::string(buf.Data(), buf.Size()), "xyz");
  }
}

}  // namespace
}  // namespace ferni::lib::http::detail
