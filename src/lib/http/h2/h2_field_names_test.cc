#include "lib/http/h2/h2_field_names.h"

#include <gtest/gtest.h>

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
