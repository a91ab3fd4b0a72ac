/*
 * Checks the gzip and zstd encoders by decoding what they write, and compares the gzip output with
 * that of zlib's own wrapper. Most tests feed an encoder in pieces, end the stream with an empty
 * final Write and then look at the collected string. A table of variants runs the same flush and
 * reset sequence through the common Encoder interface. An Error converts to true on failure, so
 * ASSERT_FALSE marks a call that must succeed.
 */
#include "lib/compress/gzip.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "lib/compress/test_util.h"
#include "lib/compress/zstd.h"

namespace ferni::lib::compress {
namespace {

// Incompressible enough to take several output buffers.
std::string sample() {
  std::string s;
  // A fixed seed and wrapping unsigned arithmetic give the same bytes on every run; the top byte
  // of each state is used.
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
  // substr clamps the last piece: 300,000 bytes in steps of 7000 make 42 full pieces and one of
  // 6000.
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

// zlib's own gzip wrapper, fed the same way: the wrapper written by the
// encoder must come out byte for byte the same.
std::string zlibGzip(const GzipOptions& o, std::string_view data, size_t piece, bool flushHalfway) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper. Memory level and strategy must
  // match the encoder's, since both can change the compressed bytes.
  EXPECT_EQ(deflateInit2(&zs, o.level, Z_DEFLATED, 15 + 16, kGzipMemoryLevel, o.strategy), Z_OK);
  // One buffer takes the whole stream, as feed never provides more room. The test's input of
  // 160,000 bytes fits easily.
  std::string out(1 << 20, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const auto feed = [&](std::string_view in, int mode) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // Only Z_STREAM_ERROR fails here. A sync flush straight after a full flush with no new input
    // returns Z_BUF_ERROR, which just means there was nothing to do.
    EXPECT_NE(deflate(&zs, mode), Z_STREAM_ERROR);
  };
  for (size_t i = 0; i < data.size(); i += piece) {
    feed(data.substr(i, piece), o.independent_writes ? Z_FULL_FLUSH : Z_NO_FLUSH);
    // True for the one piece that reaches the middle. With 160,000 bytes in steps of 7000 that is
    // i = 77,000, whose piece ends at 84,000, past 80,000.
    if (flushHalfway && i < data.size() / 2 && i + piece >= data.size() / 2) feed({}, Z_SYNC_FLUSH);
  }
  feed({}, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Stored blocks (level 0) are cut where the output room falls, so those only
// have to decode.
TEST(GzipTest, OutputIsZlibsGzipByteForByte) {
  const std::string data = sample().substr(0, 100'000) + std::string(60'000, 'a');
  // The settings also vary the header's extra flags byte: 2 for level 9, 4 for level 1 and for
  // Huffman only, 0 for the default and plain level 5.
  const GzipOptions options[] = {{}, {.level = 0}, {.level = 1}, {.level = 5}, {.level = 9},
                                 {.level = 5, .strategy = Z_HUFFMAN_ONLY}, {.level = 1, .independent_writes = true}};
  for (const GzipOptions& o : options) {
    for (std::string_view in : {std::string_view(), std::string_view(data)}) {
      for (size_t piece : {size_t{1} << 20, size_t{7000}}) {
        for (bool flush : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "level " << o.level << " strategy " << o.strategy << " size "
                                            << in.size() << " piece " << piece << " flush " << flush);
          GzipEncoder e(o);
          std::string out;
          // The pieces, the halfway flush and the empty finish have to mirror zlibGzip step by
          // step, because each flush leaves its mark in the output.
          for (size_t i = 0; i < in.size(); i += piece) {
            ASSERT_FALSE(e.Write(in.substr(i, piece), false, out));
            if (flush && i < in.size() / 2 && i + piece >= in.size() / 2) {
              ASSERT_FALSE(e.Flush(out));
            }
          }
          ASSERT_FALSE(e.Write({}, true, out));
          if (o.level == 0) {
            EXPECT_TRUE(testing::Gunzip(out) == in);
            continue;
          }
          const std::string want = zlibGzip(o, in, piece, flush);
          // Compared by position: the streams are too long to print.
          const auto diff = std::mismatch(out.begin(), out.end(), want.begin(), want.end());
          EXPECT_TRUE(out == want) << "sizes " << out.size() << " and " << want.size() << ", first difference at "
                                   << (diff.first - out.begin());
          // Once ended, an empty end changes nothing and more data is refused.
          ASSERT_FALSE(e.Write({}, true, out));
          EXPECT_TRUE(e.Write("more", false, out));
        }
      }
    }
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

// zstd's frame content, decoded as a stream (frames without a declared size).
std::string unzstd(std::string_view frame) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  char buf[64 * 1024];
  // Starts non-zero so that empty input fails the completeness check below; zstd returns 0 only
  // once a frame is fully decoded and flushed out.
  size_t rc = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ds, &o, &in);
    EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
    if (ZSTD_isError(rc)) break;
    out.append(buf, o.pos);
  }
  EXPECT_EQ(rc, 0u) << "frame not complete";
  ZSTD_freeDStream(ds);
  return out;
}

// A flush makes everything fed so far decodable before the stream ends, and
// a reset encoder starts a fresh, complete stream, for every variant.
TEST(EncoderTest, FlushAndResetKeepStreamsWhole) {
  struct Variant {
    std::string name;
    std::function<std::unique_ptr<Encoder>()> make;
    // Has to accept an unfinished stream, as it is also called right after a flush.
    std::function<std::string(std::string_view)> decode;
  };
  // The lambda passes partial as true, which a pointer to Gunzip could not do: default arguments
  // are not part of a function's type.
  const auto gunzipPartial = [](std::string_view data) { return testing::Gunzip(data, true); };
  const Variant variants[] = {
      {"gzip", [] { return std::make_unique<GzipEncoder>(); }, gunzipPartial},
      {"gzip huffman", [] { return std::make_unique<GzipEncoder>(GzipOptions{.level = 5, .strategy = Z_HUFFMAN_ONLY}); },
       gunzipPartial},
      {"gzip independent",
       [] { return std::make_unique<GzipEncoder>(GzipOptions{.level = 1, .independent_writes = true}); },
       gunzipPartial},
      {"zstd", [] { return std::make_unique<ZstdEncoder>(ZstdOptions{.level = 1, .window_log = 17}); },
       [](std::string_view d) {
         // A flushed but unfinished frame decodes as far as it goes.
         ZSTD_DStream* ds = ZSTD_createDStream();
         std::string out(1 << 20, '\0');
         ZSTD_inBuffer in{d.data(), d.size(), 0};
         ZSTD_outBuffer o{out.data(), out.size(), 0};
         ZSTD_decompressStream(ds, &o, &in);
         // Keeps only what was produced, dropping the unused zero bytes of the 1 MiB buffer.
         out.resize(o.pos);
         ZSTD_freeDStream(ds);
         return out;
       }},
  };
  const std::string data = sample().substr(0, 50'000) + std::string(50'000, 'a');
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::unique_ptr<Encoder> e = v.make();
    std::string out;
    ASSERT_FALSE(e->Write(data.substr(0, 1000), false, out));
    ASSERT_FALSE(e->Flush(out));
    // The stream is still open here, so this passes only if Flush pushed out all 1000 bytes.
    EXPECT_EQ(v.decode(out), data.substr(0, 1000));
    // Abandon that stream: the next one stands alone.
    ASSERT_FALSE(e->Reset());
    // The abandoned stream's bytes must go, or the decoder would start on them instead of the new
    // stream.
    out.clear();
    ASSERT_FALSE(e->Write(data, false, out));
    ASSERT_FALSE(e->Flush(out));
    ASSERT_FALSE(e->Flush(out));  // nothing new: no error
    ASSERT_FALSE(e->Write("tail", true, out));
    EXPECT_EQ(v.decode(out), data + "tail");
  }
}

TEST(ZstdTest, EmptyStreamIsOneCompleteFrameAndChecksumFollowsTheSetting) {
  // Unset, on and off: an unset option is expected to give no checksum, the same as false.
  for (std::optional<bool> checksum : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    ZstdEncoder e(ZstdOptions{.level = 3, .window_log = 17, .checksum = checksum});
    std::string out;
    ASSERT_FALSE(e.Write({}, true, out));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(unzstd(out), "");
    ZSTD_frameHeader fh{};
    // 0 means the header was read in full; a positive result would ask for more bytes. This call
    // and its struct belong to zstd's static-only API, hence the define ahead of the includes.
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, out.data(), out.size()), 0u);
    EXPECT_EQ(fh.checksumFlag != 0, checksum.value_or(false));
  }
}

TEST(ZstdTest, RefusedSettingIsReportedOnUse) {
  // A window log of 99 is beyond zstd's limit. A constructor has no Error to return, so the
  // refusal must surface in the first Write.
  ZstdEncoder e(ZstdOptions{.level = 3, .window_log = 99});
  std::string out;
  EXPECT_TRUE(e.Write("x", true, out));
}

}  // namespace
}  // namespace ferni::lib::compress
