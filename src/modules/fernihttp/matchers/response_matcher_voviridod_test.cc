/*
 * Checks how named response matchers are read from config text. A helper splits the text into
 * definitions, feeds them to the parser with one shared map and renders that map as JSON, so a
 * table can compare results and errors as strings. A last test runs a parsed matcher against real
 * status codes and headers.
 */
#include "modules/fernihttp/matchers/response_matcher_voviridod.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp {
namespace {

// The definitions read from text, one segment each, as JSON; or the error.
std::string parsed(std::string_view text) {
  ferniconfig::voviridod::Dispenser all = testing::Tokens(text);
  std::map<std::string, ResponseMatcher> matchers;
  // Each round stands on a definition's name and takes that definition with its block. The shared
  // map is what lets a repeated name be noticed.
  while (all.Next()) {
    ferniconfig::voviridod::Dispenser d = all.NewFromNextSegment();
    if (lib::Error err = ParseNamedResponseMatcher(d, matchers)) return err.message();
  }
  lib::Result<std::string> json = lib::json::Marshal(matchers);
  return json.ok() ? *json : json.error().message();
}

TEST(ParseNamedResponseMatcher, Forms) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A trailing "xx" is cut only from three-character values: "2xx" becomes 2 and "axx" is reported
  // as 'a', while "22xx" and "xx" are reported whole. Header names are normalised, so content-type
  // and Content-Type fill one list, and "!Cache-Control" is stored as null. Names need no '@'
  // here.
  const Case cases[] = {
      {"@ok status 2xx 304", R"({"@ok":{"status_code":[2,304]}})"},
      {"@two status 2", R"({"@two":{"status_code":[2]}})"},
      {"match status 500\n@html header Content-Type text/*",
       R"({"@html":{"headers":{"Content-Type":["text/*"]}},"match":{"status_code":[500]}})"},
      {"@m {\n  status 5xx\n  status 404\n  header content-type *json*\n  header Content-Type text/*\n"
       "  header !Cache-Control\n}",
       R"({"@m":{"status_code":[5,404],"headers":{"Cache-Control":null,"Content-Type":["*json*","text/*"]}}})"},
      {"@m status", "wrong argument count or unexpected line ending after 'status', at Testfile:1"},
      {"@m status 2XX", "bad status value '2XX': strconv.ParseInt: parsing \"2XX\": invalid syntax, at Testfile:1"},
      {"@m status 22xx", "bad status value '22xx': strconv.ParseInt: parsing \"22xx\": invalid syntax, at Testfile:1"},
      {"@m status xx", "bad status value 'xx': strconv.ParseInt: parsing \"xx\": invalid syntax, at Testfile:1"},
      {"@m status axx", "bad status value 'a': strconv.ParseInt: parsing \"a\": invalid syntax, at Testfile:1"},
      {"@m header Content-Type", "malformed header matcher: expected both field and value, at Testfile:1"},
      {"@m header !Foo bar", "malformed header matcher: null matching headers cannot have a field value, at Testfile:1"},
      {"@m {\n  code 200\n}", "unrecognized response matcher code, at Testfile:2"},
      {"@m status 200\n@m status 404", "matcher is defined more than once: @m, at Testfile:2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

// Status and headers must both fit: 500 fails the 2xx class despite its text/html, and image/png
// fails although 200 fits.
TEST(ParseNamedResponseMatcher, ParsedMatcherMatches) {
  std::map<std::string, ResponseMatcher> matchers;
  ferniconfig::voviridod::Dispenser d = testing::Tokens("@m {\n  status 2xx\n  header Content-Type text/*\n}");
  ASSERT_FALSE(ParseNamedResponseMatcher(d, matchers));
  const ResponseMatcher& m = matchers.at("@m");
  EXPECT_TRUE(m.Match(200, {{"Content-Type", "text/html"}}));
  EXPECT_FALSE(m.Match(500, {{"Content-Type", "text/html"}}));
  EXPECT_FALSE(m.Match(200, {{"Content-Type", "image/png"}}));
}

}  // namespace
}  // namespace ferni::fernihttp
