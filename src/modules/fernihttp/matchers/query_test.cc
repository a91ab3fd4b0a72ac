/*
 * Drives the query matcher from two tables. One decodes a matcher from JSON, builds a request for
 * a target and checks that both match calls agree with the wanted answer; the other reads config
 * text and compares the matcher's JSON or the error message with a single expected string. Each
 * case builds its own matcher, so none depends on the order of the rows.
 */
#include "modules/fernihttp/matchers/query.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

TEST(MatchQuery, Matching) {
  struct Case {
    std::string what;
    std::string json;
    std::string target;
    bool want;
  };
  // A malformed pair discards the whole query, not just itself: "/?a=1&b=%zz" fails for a=1
  // although that pair is well formed, and "/?a=1;b" counts as having no parameters, so the empty
  // matcher accepts it.
  const Case cases[] = {
      {"empty, no query", "{}", "/", true},
      {"empty, bare ?", "{}", "/?", true},
      {"empty, only separators", "{}", "/?&&", true},
      {"empty, only a malformed pair", "{}", "/?a=1;b", true},
      {"empty, a parameter", "{}", "/?a=1", false},
      {"empty, a name without value", "{}", "/?a", false},
      {"star takes an empty value", R"({"a":["*"]})", "/?a=", true},
      {"star needs the name", R"({"a":["*"]})", "/?b=1", false},
      {"semicolon makes the query malformed", R"({"a":["1"]})", "/?a=1;b=2", false},
      {"a bad escape makes the query malformed", R"({"a":["1"]})", "/?a=1&b=%zz", false},
      {"two names, both there", R"({"a":["1"],"b":["2"]})", "/?b=2&a=1", true},
      {"two names, one missing", R"({"a":["1"],"b":["2"]})", "/?a=1", false},
      {"two values, either", R"({"a":["1","2"]})", "/?a=2", true},
      {"any of repeated values", R"({"a":["2"]})", "/?a=1&a=2", true},
      {"compared decoded, plus", R"({"q":["a b"]})", "/?q=a+b", true},
      {"compared decoded, escape", R"({"q":["a&b"]})", "/?q=a%26b", true},
      {"an empty value list never matches", R"({"a":[]})", "/?a=1", false},
      {"placeholders in values", R"({"m":["{http.request.method}"]})", "/?m=GET", true},
      {"placeholders in names", R"({"{http.request.method}":["x"]})", "/?GET=x", true},
      {"values are case-sensitive", R"({"a":["x"]})", "/?a=X", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MatchQuery m = decoded<MatchQuery>(c.json);
    TestRequest req(c.target);
    lib::Result<bool> got = m.MatchWithError(req.r);
    // Malformed queries must come back as a plain false, not as an error.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.target;
    EXPECT_EQ(m.Match(req.r), c.want);
  }
}

TEST(MatchQuery, JSONAndVoviridod) {
  // The params map is ordered by name, so "b" before "a" comes out sorted, while the values of one
  // name keep their order.
  EXPECT_EQ(testing::JSONOf(decoded<MatchQuery>(R"({"b":["2"],"a":["1","x y"]})")), R"({"a":["1","x y"],"b":["2"]})");
  MatchQuery bad;
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"a":"1"})", bad));
  EXPECT_TRUE(GetModule("http.matchers.query").ok());

  struct Case {
    std::string text, want;
  };
  // Values add up across lines, and a token splits at its first '=': a=b=c is the value "b=c" for
  // "a". An empty token is skipped, and %41 stays undecoded.
  const Case cases[] = {
      {"query a=1 b=2\nquery a=3", R"({"a":["1","3"],"b":["2"]})"},
      {"query a=b=c \"\" e= =f", R"({"":["f"],"a":["b=c"],"e":[""]})"},
      {"query %41=x+y", R"({"%41":["x+y"]})"},
      {"query a=1 x", "malformed query matcher token: x; must be in param=val format, at Testfile:1"},
      {"query a=1 {\n  b=2\n}", "malformed query matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    MatchQuery m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
