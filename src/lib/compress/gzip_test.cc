#include "lib/compress/gzip.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "lib/compress/test_util.h"
#include "lib/compress/zstd.h"

namespace ferni::lib::compress {
namespace {

// Incompressible enough to take several output buffers.
std::string sample() {
  std::string s;
  uint32_t x = 1;
  for (int i = 0; i < 300'000; i++) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>(x >> 24));
  }
  return s;
}

// Feeds data in pieces of n bytes, then ends the stream with no bytes.
std::string encodeInPieces(Encoder& e, std::string_view data, size_t n) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += n) EXPECT_FALSE(e.Write(data.substr(i, n), false, out));
  EXPECT_FALSE(e.Write({}, true, out));
  return out;
}

TEST(GzipTest, RoundTrips) {
  for (const std::string& data : {std::string(), std::string("hello, hello, hello"), sample()}) {
    SCOPED_TRACE(data.size());
    Result<std::string> whole = Gzip(data);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(testing::Gunzip(*whole), data);
    GzipEncoder pieces;
    EXPECT_EQ(testing::Gunzip(encodeInPieces(pieces, data, 7000)), data);
  }
}

TEST(ZstdTest, RoundTrips) {
  const std::string data = sample();
  ZstdEncoder encoder;
  const std::string frame = encodeInPieces(encoder, data, 7000);
  std::string back(data.size(), '\0');
  const size_t n = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  back.resize(n);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace ferni::lib::compress
