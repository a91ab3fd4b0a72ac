/*
 * Checks the TLS matcher against one plain and one TLS request, then its config text. Matchers
 * come from JSON in the first test and from tokens in the second, where a single expected string
 * holds either the resulting JSON or the error.
 */
#include "modules/fernihttp/matchers/tls.h"

#include <gtest/gtest.h>

#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using fernihttp::testing::JSONOf;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::Tokens;

TEST(MatchTLS, Matching) {
  lib::http::Request plain = MakeRequest("GET", "/");
  lib::http::Request secure = MakeRequest("GET", "/");
  // A default state is enough, since the matcher only looks at whether the pointer is set.
  secure.tls = std::make_shared<lib::tls::ConnectionState>();
  struct Case {
    std::string json;
    bool want_plain, want_tls;
  };
  const Case cases[] = {
      {"{}", false, true},
      {R"({"handshake_complete":true})", false, true},
      // Requests reach the routes only after the handshake: none is early data.
      {R"({"handshake_complete":false})", false, false},
  };
  for (const Case& c : cases) {
    MatchTLS m;
    ASSERT_FALSE(lib::json::StrictUnmarshalJSON(c.json, m)) << c.json;
    // The round trip shows that an unset member is left out, while an explicit false is kept as
    // false.
    EXPECT_EQ(JSONOf(m), c.json);
    EXPECT_EQ(m.Match(plain), c.want_plain) << c.json;
    lib::Result<bool> got = m.MatchWithError(secure);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want_tls) << c.json;
  }
  MatchTLS m;
  // Fields the matcher does not have, such as "sni", must be refused.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"sni":["a"]})", m));
  EXPECT_TRUE(GetModule("http.matchers.tls").ok());
}

TEST(MatchTLS, Voviridod) {
  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  // Both orders of "tls" and "tls early_data" give false, because the bare form changes nothing.
  const Case cases[] = {
      {"tls", "{}"},
      {"tls early_data", R"({"handshake_complete":false})"},
      {"tls early_data\ntls", R"({"handshake_complete":false})"},
      {"tls\ntls early_data", R"({"handshake_complete":false})"},
      {"tls late", "unrecognized option 'late', at Testfile:1"},
      {"tls early_data extra", "wrong argument count or unexpected line ending after 'extra', at Testfile:1"},
      {"tls {\n  early_data\n}", "malformed tls matcher: blocks are not supported yet, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = Tokens(c.text);
    MatchTLS parsed;
    lib::Error err = parsed.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : JSONOf(parsed), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
