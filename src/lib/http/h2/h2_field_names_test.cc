#include "lib/http/h2/h2_field_names.h"

#include <gtest/gtest.h>

#include "lib/http/h2/hpack.h"
#include "lib/http/header.h"

namespace ferni::lib::http::detail {
namespace {

TEST(H2FieldNamesTest, KnownCanonicalNamesOnly) {
  const struct {
    std::string_view name, wire;
  } cases[] = {
      {"Content-Type", "content-type"},
      {"Etag", "etag"},
      {"Access-Control-Allow-Origin", "access-control-allow-origin"},
      {"Age", "age"},
      {"content-type", ""},  // not canonical: left to the general path
      {"Content-Typf", ""},
      // One byte off in the middle of a long name, and in each word.
      {"Access-Control-Xllow-Origin", ""},
      {"Access-Xontrol-Allow-Origin", ""},
      {"Content-Lxngth", ""},
      {"Alt-Sxc", ""},
      {"Axe", ""},
      {"X-Custom", ""},
      {"Connection", ""},
      {"Transfer-Encoding", ""},
      {"", ""},
      {"Access-Control-Allow-Origin-And-More", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KnownH2FieldName(c.name), c.wire) << c.name;
}

// Request fields arrive by their wire names and are filed under the name
// the rest of the server knows them by.
TEST(H2FieldNamesTest, EachWireNameGivesItsCanonicalName) {
  for (const KnownFieldName& k : KnownFieldNames()) {
    EXPECT_EQ(CanonicalHeaderKey(k.wire), k.canonical);
    EXPECT_EQ(KnownCanonicalFieldName(k.wire), k.canonical);
    EXPECT_EQ(KnownH2FieldName(k.canonical), k.wire);
  }
  for (std::string_view other : {"User-Agent", "x-custom", "user-agenT", "", "accept-encodings"})
    EXPECT_EQ(KnownCanonicalFieldName(other), "") << other;
}

}  // namespace
}  // namespace ferni::lib::http::detail

namespace ferni::lib::http::detail {
namespace {

// The canonical names by static index are those the decoder gives for the
// same index, in canonical form.
TEST(H2FieldNamesTest, StaticTableNamesMatchTheDecoder) {
  struct Names final : HpackFieldSink {
    std::string name;
    int index = 0;
    void OnField(std::string_view n, std::string_view, int static_name) override {
      name.assign(n);
      index = static_name;
    }
  } got;
  HpackDecoder d;
  for (int i = 1; i <= 61; ++i) {
    const uint8_t block[] = {static_cast<uint8_t>(0x80 | i)};
    ASSERT_TRUE(d.Decode(block, 1, got)) << i;
    EXPECT_EQ(got.index, i);
    const std::string_view canonical = StaticTableCanonicalName(i);
    if (got.name[0] == ':') {
      EXPECT_EQ(canonical, "") << i;
    } else {
      EXPECT_EQ(canonical, CanonicalHeaderKey(got.name)) << i;
    }
  }
  EXPECT_EQ(StaticTableCanonicalName(0), "");
  EXPECT_EQ(StaticTableCanonicalName(62), "");
}

}  // namespace
}  // namespace ferni::lib::http::detail
