#include "lib/http/h2/h2_field_names.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ferni::lib::http::detail
