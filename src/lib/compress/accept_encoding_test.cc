/*
 * Exercises Accept-Encoding handling from header text to chosen coding, mostly through tables of
 * headers and expected results. The last test looks at the parsed elements themselves and at the
 * qualities derived from them.
 */
#include "lib/compress/accept_encoding.h"

#include <gtest/gtest.h>

namespace ferni::lib::compress {
namespace {

std::string_view negotiate(std::string_view header, std::vector<std::string_view> offered) {
  std::vector<std::string_view> values;
  // An empty header stands for a request without the header: no values are passed at all.
  if (!header.empty()) values.push_back(header);
  return NegotiateEncoding(values, offered);
}

TEST(AcceptEncodingTest, GzipByQualityAndWildcard) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"gzip;q=bogus", false},
      {"identity;q=1, gzip ; Q=1", true},
      {" , gzip ,, ", true},
  };
  for (const auto& [accept, want] : cases) {
    SCOPED_TRACE(accept);
    EXPECT_EQ(negotiate(accept, {"gzip"}), want ? "gzip" : "");
  }
}

TEST(AcceptEncodingTest, PicksTheHighestQualityThenTheServersOrder) {
  struct Case {
    std::string_view accept, want;
  };
  // zstd is offered first, so it wins ties. In "*;q=0.2, gzip;q=0.1" zstd takes 0.2 from the
  // wildcard and beats gzip's own 0.1; in "zstd;q=0, *" the wildcard cannot revive zstd, so gzip
  // wins with 1.
  const Case cases[] = {
      {"gzip, zstd", "zstd"},
      {"gzip;q=1, zstd;q=0.5", "gzip"},
      {"zstd;q=0, *", "gzip"},
      {"*;q=0.2, gzip;q=0.1", "zstd"},
      {"br", ""},
      {"*;q=0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(negotiate(c.accept, {"zstd", "gzip"}), c.want);
  }
}

TEST(AcceptEncodingTest, ReadsEveryHeaderLine) {
  const std::vector<std::string_view> values = {"br;q=0.9", "GZip;q=0.5, *;q=0"};
  const std::vector<AcceptedCoding> parsed = ParseAcceptEncoding(values);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1].coding, "gzip");
  EXPECT_EQ(parsed[1].q, 0.5);
  EXPECT_EQ(CodingQuality(parsed, "br"), 0.9);
  EXPECT_EQ(CodingQuality(parsed, "zstd"), 0);
  // The first element alone is br, so zstd is unmentioned and gives -1; with the whole list,
  // "*;q=0" gives 0.
  EXPECT_EQ(CodingQuality(std::span<const AcceptedCoding>(parsed).first(1), "zstd"), -1);
}

}  // namespace
}  // namespace ferni::lib::compress
