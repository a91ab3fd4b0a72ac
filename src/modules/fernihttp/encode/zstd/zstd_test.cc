/*
 * Tests the encoder modules at three stages: parsing config text, loading by ID and provisioning
 * from JSON, and the bytes the encoders produce. Loaded modules come from the context of a
 * testing::Generation, and their encoders write into an in-memory sink whose content is then
 * checked with the zstd library or Gunzip.
 */
#include "modules/fernihttp/encode/zstd/zstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "lib/compress/test_util.h"
#include "modules/fernihttp/encode/gzip/gzip.h"
#include "modules/fernihttp/staticresp/test_util.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::encode {
namespace {

using testing::Tokens;

// Folds both outcomes into one string, the module's JSON or "error: " and the message, so that one
// table column can state either. Unset fields are left out of the JSON, so a bare "zstd" gives
// "{}".
template <class M>
std::string unmarshal(std::string_view text, M& m) {
  ferniconfig::voviridod::Dispenser d = Tokens(text);
  lib::Error err = m.UnmarshalVoviridod(d);
  return err ? "error: " + err.message() : testing::JSONOf(m);
}

TEST(EncoderModules, VoviridodForms) {
  struct Case {
    std::string text, want;
  };
  // Positions in the errors count lines from 1: the subdirective after the first newline is on
  // Testfile:2, and its repetition on Testfile:3.
  const Case zstdCases[] = {
      {"zstd", "{}"},
      {"zstd best", R"({"level":"best"})"},
      {"zstd {\n level BEST\n}", R"({"level":"BEST"})"},
      {"zstd {\n disable_checksum\n}", R"({"checksum":false})"},
      {"zstd fast", "error: unexpected compression level, use one of 'fastest', 'better', 'best', 'default', at Testfile:1"},
      {"zstd best better", "error: wrong argument count or unexpected line ending after 'better', at Testfile:1"},
      {"zstd best {\n level default\n}", "error: compression level already specified, at Testfile:2"},
      {"zstd {\n level\n}", "error: wrong argument count or unexpected line ending after 'level', at Testfile:2"},
      {"zstd {\n disable_checksum\n disable_checksum\n}", "error: checksum already specified, at Testfile:3"},
      {"zstd {\n disable_checksum no\n}",
       "error: wrong argument count or unexpected line ending after 'no', at Testfile:2"},
      {"zstd {\n window 1\n}", "error: unknown subdirective 'window', at Testfile:2"},
  };
  for (const Case& c : zstdCases) {
    // A new module for each case, since a Level or Checksum left by the case before would cause
    // "already specified" errors.
    zstd::Zstd z;
    EXPECT_EQ(unmarshal(c.text, z), c.want) << c.text;
  }
  // Nothing is provisioned here, so bare "gzip" stays "{}"; the default level 5 appears only in
  // the provisioning test below.
  const Case gzipCases[] = {
      {"gzip", "{}"},
      {"gzip 9", R"({"level":9})"},
      {"gzip -3", R"({"level":-3})"},
      {"gzip x", R"(error: strconv.Atoi: parsing "x": invalid syntax)"},
  };
  for (const Case& c : gzipCases) {
    gzip::Gzip z;
    EXPECT_EQ(unmarshal(c.text, z), c.want) << c.text;
  }
}

TEST(EncoderModules, ProvisioningAndPrecompressedNames) {
  testing::Generation g;
  struct Case {
    std::string id, json, token, suffix, provisioned;
  };
  // The last column is the JSON after provisioning, with defaults filled in and explicit values
  // kept. An empty suffix means that the module must not implement Precompressed.
  const Case cases[] = {
      {"http.encoders.gzip", "{}", "gzip", "", R"({"level":5})"},
      {"http.encoders.gzip", R"({"level":-3})", "gzip", "", R"({"level":-3})"},
      {"http.encoders.zstd", "{}", "zstd", "", R"({"level":"default"})"},
      {"http.precompressed.gzip", R"({"level":9})", "gzip", ".gz", R"({"level":9})"},
      {"http.precompressed.zstd", R"({"checksum":true})", "zstd", ".zst", R"({"level":"default","checksum":true})"},
      {"http.precompressed.br", "{}", "br", ".br", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Result<std::shared_ptr<Module>> m = g.ctx().LoadModuleByID(c.id, c.json);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(testing::JSONOf(**m), c.provisioned);
    // A module may implement both interfaces, as ZstdPrecompressed does, and then the token is
    // checked through each of them.
    if (auto* enc = dynamic_cast<Encoding*>(m->get())) {
      EXPECT_EQ(enc->AcceptEncoding(), c.token);
    }
    auto* pre = dynamic_cast<Precompressed*>(m->get());
    EXPECT_EQ(pre != nullptr, !c.suffix.empty());
    if (pre) {
      EXPECT_EQ(pre->AcceptEncoding(), c.token);
      EXPECT_EQ(pre->Suffix(), c.suffix);
    }
  }
}

// Collects what an encoder writes.
class sink final : public lib::http::ResponseWriter {
 public:
  lib::http::Header& Header() override { return h; }
  lib::async::Task<lib::Error> WriteHeader(int) override { co_return lib::Error{}; }
  lib::async::Task<lib::Error> Write(std::span<const char> d) override {
    body.append(d.data(), d.size());
    co_return lib::Error{};
  }
  lib::http::Header h;
  std::string body;
};

TEST(EncoderModules, ZstdFramesAreCompleteAndFollowTheChecksumSetting) {
  testing::Generation g;
  // An absent checksum must behave as true; only an explicit false turns it off.
  for (std::string json : {"{}", R"({"checksum":false})"}) {
    SCOPED_TRACE(json);
    Result<std::shared_ptr<Module>> m = g.ctx().LoadModuleByID("http.encoders.zstd", json);
    ASSERT_TRUE(m);
    std::unique_ptr<Encoder> e = dynamic_cast<Encoding&>(**m).NewEncoder();
    sink s;
    e->Reset(&s);
    // Nothing has been written yet: closing an untouched encoder must still emit a whole frame.
    ASSERT_FALSE(testing::Run(e->Close()));
    ASSERT_FALSE(s.body.empty());
    // The function measures the first frame, so equality means one complete frame with nothing
    // after it. Its error codes are huge size_t values and fail the comparison too.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(s.body.data(), s.body.size()), s.body.size());
    // The frame header's descriptor byte: bit 2 is the checksum flag.
    ASSERT_GE(s.body.size(), 5u);
    // The frame's magic number takes bytes 0 to 3, which puts the descriptor at index 4; the mask
    // 4 is bit 2.
    EXPECT_EQ((static_cast<unsigned char>(s.body[4]) & 4) != 0, json == "{}");
    // The window stays at 128 KiB whatever the level.
    s.body.clear();
    // The same encoder starts a second frame after Close, which also covers its reuse. The sink
    // was emptied first so that it holds that frame alone.
    e->Reset(&s);
    // 1 MiB is eight times the 128 KiB window, so the input itself does not keep the window small.
    std::string big(1 << 20, 'q');
    // Write gives a result that is true on success, Close an error that is true on failure, hence
    // the opposite assertions.
    ASSERT_TRUE(testing::Run(e->Write(std::span<const char>(big.data(), big.size()))));
    ASSERT_FALSE(testing::Run(e->Close()));
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    // Makes the decoder refuse any frame that asks for a window above 2^17 = 131072 bytes, so a
    // larger encoder window shows up as an error below.
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 17);
    std::string out(big.size(), '\0');
    const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), s.body.data(), s.body.size());
    ZSTD_freeDCtx(dctx);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(n, big.size());
  }
}

TEST(EncoderModules, GzipLevelsAllRoundTrip) {
  testing::Generation g;
  const std::string data = std::string(5000, 'a') + "some text that repeats, some text that repeats";
  for (int level : {-3, -2, -1, 1, 5, 9}) {
    SCOPED_TRACE(level);
    Result<std::shared_ptr<Module>> m =
        g.ctx().LoadModuleByID("http.encoders.gzip", "{\"level\":" + std::to_string(level) + "}");
    ASSERT_TRUE(m);
    std::unique_ptr<Encoder> e = dynamic_cast<Encoding&>(**m).NewEncoder();
    sink s;
    e->Reset(&s);
    // The data is 5000 + 46 = 5046 bytes: five writes of 1000 and a last one of 46, which the min
    // keeps inside the buffer.
    for (size_t i = 0; i < data.size(); i += 1000)
      ASSERT_TRUE(testing::Run(e->Write(std::span<const char>(data.data() + i, std::min<size_t>(1000, data.size() - i)))));
    ASSERT_FALSE(testing::Run(e->Close()));
    EXPECT_EQ(lib::compress::testing::Gunzip(s.body), data);
  }
}

}  // namespace
}  // namespace ferni::fernihttp::encode
