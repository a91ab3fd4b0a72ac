#include "lib/http/h1/h1_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace ferni::lib::http::detail {
namespace {

// Every length the inline moves treat apart, with guard bytes on both sides
// of the source and the destination: nothing outside is read or written.
TEST(H1Wire, PutBytesCopiesExactlyTheBytesAtEveryLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string src(n + 2, '\0');
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>('a' + i % 26);
    std::string dst(n + 2, '#');
    char* end = putBytes(dst.data() + 1, src.data() + 1, n);
    EXPECT_EQ(end, dst.data() + 1 + n) << n;
    EXPECT_EQ(dst.substr(1, n), src.substr(1, n)) << n;
    EXPECT_EQ(dst.front(), '#') << n;
    EXPECT_EQ(dst.back(), '#') << n;
  }
}

TEST(H1Wire, FieldLinesGoOutWhole) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  appendFieldLine(out, "Content-Type", "text/plain; charset=utf-8");
  {
    HeadSpace space(out, fieldLineSize("A", "") + fieldLineSize("X-Long-Field-Name-Here", "v") + 50);
    char* p = space.begin();
    p = putFieldLine(p, "A", "");
    p = putFieldLine(p, "X-Long-Field-Name-Here", "v");
    space.finish(p);
  }
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nA: \r\n"
            "X-Long-Field-Name-Here: v\r\n");
}

}  // namespace
}  // namespace ferni::lib::http::detail
