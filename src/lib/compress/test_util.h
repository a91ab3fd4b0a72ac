// Decompression for tests that check what the encoders wrote.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace ferni::lib::compress::testing {

// One gzip member's content (up to 1 MiB). With `partial` the stream need
// not be finished: what a sync flush made decodable is returned.
inline std::string Gunzip(std::string_view data, bool partial = false) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, partial ? Z_SYNC_FLUSH : Z_FINISH);
  if (!partial) {
    EXPECT_EQ(rc, Z_STREAM_END);
  }
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace ferni::lib::compress::testing
