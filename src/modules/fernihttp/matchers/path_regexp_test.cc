/*
 * Runs the regular expression matcher from its JSON form through Provision and Match, then reads
 * the captures back from the request's Replacer. Further tests cover the error texts, the JSON
 * round trip and the directive syntax. Configuration results are compared as JSON text, which
 * shows both the parsed values and the fields left out.
 */
#include "modules/fernihttp/matchers/path_regexp.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

TEST(MatchPathRE, PublishesCaptures) {
  // The pattern has one named and one optional unnamed group, so both ways of publishing a capture
  // are covered.
  MatchPathRE m = decoded<MatchPathRE>(R"({"name":"a","pattern":"^/users/(?P<id>[0-9]+)(/.*)?$"})");
  Context ctx;
  ASSERT_FALSE(m.Provision(ctx));
  ASSERT_FALSE(m.Validate());

  // The input is the cleaned path, Windows rules applied, letter case kept.
  TestRequest req("/x/../Users/../users/42/Edit.%20");
  // The last segment decodes to "Edit. " and is trimmed to "Edit"; cleaning then resolves both
  // ".." and leaves "/users/42/Edit". "Users" with its capital is a different segment that ".."
  // removes.
  ASSERT_TRUE(m.Match(req.r));
  Replacer& repl = *GetReplacer(req.r);
  // Each capture appears with and without the matcher's name "a", and the named group also under
  // "id". Number 0 is the whole match.
  const std::pair<const char*, const char*> want[] = {
      {"http.regexp.0", "/users/42/Edit"}, {"http.regexp.1", "42"},   {"http.regexp.2", "/Edit"},
      {"http.regexp.a.0", "/users/42/Edit"}, {"http.regexp.a.1", "42"}, {"http.regexp.a.2", "/Edit"},
      {"http.regexp.id", "42"},              {"http.regexp.a.id", "42"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(repl.GetString(name), value) << name;

  // A group that took no part is published empty; no match writes nothing.
  TestRequest bare("/users/7");
  ASSERT_TRUE(m.Match(bare.r));
  EXPECT_EQ(GetReplacer(bare.r)->GetString("http.regexp.2"), "");
  TestRequest miss("/USERS/7");
  EXPECT_FALSE(m.Match(miss.r));
  // A missing key reads as nullopt, unlike the empty string that a group without a part gets
  // above.
  EXPECT_EQ(GetReplacer(miss.r)->GetString("http.regexp.0"), std::nullopt);
}

TEST(MatchPathRE, ProvisionValidateAndJSON) {
  Context ctx;
  MatchPathRE bad = decoded<MatchPathRE>(R"({"pattern":"(a"})");
  EXPECT_EQ(bad.Provision(ctx).message(), "compiling matcher regexp (a: error parsing regexp: missing closing ): `(a`");
  // Validate runs without Provision here, so the result depends on the name alone. An empty name
  // is accepted.
  for (const auto& [name, ok] : {std::pair<const char*, bool>{"", true}, {"a-b", true}, {"-.-", false}, {"!", false}}) {
    MatchPathRE m;
    m.name = name;
    m.pattern = "x";
    lib::Error err = m.Validate();
    EXPECT_EQ(err ? err.message() : "", ok ? "" : std::string("invalid regexp name (must contain only word characters): ") + name);
  }
  // An empty name is left out of the JSON, but an empty pattern is written.
  EXPECT_EQ(testing::JSONOf(decoded<MatchPathRE>(R"({"pattern":"^/a"})")), R"({"pattern":"^/a"})");
  EXPECT_EQ(testing::JSONOf(decoded<MatchPathRE>(R"({"name":"n","pattern":""})")), R"({"name":"n","pattern":""})");
  MatchPathRE m;
  // Strict decoding refuses the unknown field "other".
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"pattern":"x","other":1})", m));
  EXPECT_TRUE(GetModule("http.matchers.path_regexp").ok());
}

TEST(MatchPathRE, Voviridod) {
  struct Case {
    std::string text;
    bool named;  // inside a named matcher
    std::string want;
  };
  // The wanted text is either JSON or the error message. An empty first argument takes the name
  // "site" from the context; outside a named matcher there is nothing to take, so the name stays
  // empty and is missing from the JSON.
  const Case cases[] = {
      {"path_regexp ^/a", true, R"({"name":"site","pattern":"^/a"})"},
      {"path_regexp n ^/a", true, R"({"name":"n","pattern":"^/a"})"},
      {"path_regexp \"\" ^/a", true, R"({"name":"site","pattern":"^/a"})"},
      {"path_regexp ^/a", false, R"({"pattern":"^/a"})"},
      {"path_regexp", true, "wrong argument count or unexpected line ending after 'path_regexp', at Testfile:1"},
      {"path_regexp a b c", true, "wrong argument count or unexpected line ending after 'c', at Testfile:1"},
      {"path_regexp ^/a\npath_regexp ^/b", true,
       "regular expression can only be used once per named matcher, at Testfile:2"},
      {"path_regexp ^/a {\n  x\n}", true, "malformed path_regexp matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    if (c.named) d.SetContext("matcher_name", std::string("site"));
    MatchPathRE m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
