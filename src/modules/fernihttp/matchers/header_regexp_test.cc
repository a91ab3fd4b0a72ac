/*
 * Drives regular-expression header matching from decoded JSON through Provision and Validate to
 * Match, then reads the captures back from the request's replacer. A helper runs the setup steps
 * for matchers that must be good, while the failure cases call Provision or Validate themselves to
 * read the message. Configuration text is parsed in a separate test and judged by the resulting
 * JSON or the error.
 */
#include "modules/fernihttp/matchers/header_regexp.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

// An Error tests true when it holds a failure, so both expectations demand success. A failure is
// recorded, but the matcher is still returned.
MatchHeaderRE provisioned(std::string_view json) {
  MatchHeaderRE m = decoded<MatchHeaderRE>(json);
  Context ctx;
  EXPECT_FALSE(m.Provision(ctx));
  EXPECT_FALSE(m.Validate());
  return m;
}

TEST(MatchHeaderRE, Matching) {
  // Group 1 is published three ways: by number alone, by number under the expression's name, and
  // by its group name ver under that name.
  MatchHeaderRE ua = provisioned(R"j({"user-agent":{"name":"ua","pattern":"^curl/(?P<ver>[0-9.]+)"}})j");
  {
    TestRequest req("/", {{"User-Agent", "curl/7.88.1"}});
    ASSERT_TRUE(ua.Match(req.r));
    Replacer& repl = *GetReplacer(req.r);
    EXPECT_EQ(repl.GetString("http.regexp.1"), "7.88.1");
    EXPECT_EQ(repl.GetString("http.regexp.ua.1"), "7.88.1");
    EXPECT_EQ(repl.GetString("http.regexp.ua.ver"), "7.88.1");
  }
  {
    TestRequest req("/", {{"User-Agent", "wget"}});
    EXPECT_FALSE(ua.Match(req.r));
  }

  // The first matching value publishes its captures.
  MatchHeaderRE values = provisioned(R"j({"X-V":{"pattern":"^b([0-9])"}})j");
  // a1 fails ^b, b2 matches with capture 2, and b3 would give 3, so reading 2 shows which value
  // was used.
  TestRequest two("/", {{"X-V", "a1"}, {"X-V", "b2"}, {"X-V", "b3"}});
  ASSERT_TRUE(values.Match(two.r));
  EXPECT_EQ(GetReplacer(two.r)->GetString("http.regexp.1"), "2");

  // An absent field never matches, whatever the pattern.
  MatchHeaderRE any = provisioned(R"({"X-Missing":{"pattern":".*"}})");
  TestRequest plain("/");
  EXPECT_FALSE(any.Match(plain.r));

  // Every field is required; Host is the request's host.
  MatchHeaderRE both = provisioned(R"({"Host":{"pattern":"^example\\.com$"},"X-A":{"pattern":"x"}})");
  TestRequest with_a("/", {{"X-A", "x"}});
  EXPECT_TRUE(both.Match(with_a.r));
  EXPECT_FALSE(both.Match(plain.r));

  EXPECT_TRUE(provisioned("{}").Match(plain.r));
}

TEST(MatchHeaderRE, ProvisionValidateAndJSON) {
  Context ctx;
  MatchHeaderRE bad = decoded<MatchHeaderRE>(R"({"X-A":{"pattern":"[a"}})");
  EXPECT_EQ(bad.Provision(ctx).message(), "compiling matcher regexp [a: error parsing regexp: missing closing ]: `[a`");
  // Validate runs here without Provision before it, so the name check must not depend on a
  // compiled expression.
  MatchHeaderRE badname = decoded<MatchHeaderRE>(R"({"X-A":{"name":"..","pattern":"a"}})");
  EXPECT_EQ(badname.Validate().message(), "invalid regexp name (must contain only word characters): ..");
  // fields is a std::map, so X-A is written before X-B whatever the input order; the empty name is
  // left out.
  EXPECT_EQ(testing::JSONOf(decoded<MatchHeaderRE>(R"({"X-B":{"pattern":"b"},"X-A":{"name":"n","pattern":"a"}})")),
            R"({"X-A":{"name":"n","pattern":"a"},"X-B":{"pattern":"b"}})");
  EXPECT_TRUE(GetModule("http.matchers.header_regexp").ok());
}

TEST(MatchHeaderRE, Voviridod) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"header_regexp X-A ^a", R"({"X-A":{"name":"site","pattern":"^a"}})"},
      {"header_regexp n X-A ^a", R"({"X-A":{"name":"n","pattern":"^a"}})"},
      {"header_regexp X-A ^a\nheader_regexp X-B ^b",
       R"({"X-A":{"name":"site","pattern":"^a"},"X-B":{"name":"site","pattern":"^b"}})"},
      {"header_regexp X-A ^a\nheader_regexp X-A ^b",
       "header_regexp matcher can only be used once per named matcher, per header field: X-A, at Testfile:2"},
      {"header_regexp X-A", "wrong argument count or unexpected line ending after 'X-A', at Testfile:1"},
      {"header_regexp X-A ^a {\n  x\n}", "malformed header_regexp matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    // The two-argument form takes its expression name from this context value, which is why those
    // cases expect "site".
    d.SetContext("matcher_name", std::string("site"));
    MatchHeaderRE m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
