/*
 * Tests ResponseMatcher as a configuration would produce it: rules are decoded from JSON, then
 * matched against a status and a header. One test covers which responses pass; the other covers
 * writing the rules back as JSON. Both lean on the difference between a missing, a null and an
 * empty value, which plain C++ initializers would show less clearly.
 */
#include "modules/fernihttp/response_matcher.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp {
namespace {

ResponseMatcher decoded(std::string_view json) {
  ResponseMatcher m;
  // Throws because GoogleTest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one. The exception fails the calling test.
  if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) throw std::runtime_error(err.message());
  return m;
}

TEST(ResponseMatcher, Matching) {
  struct Case {
    std::string what;
    std::string json;
    int status;
    lib::http::Header header;
    bool want;
  };
  // For a header rule, null demands that the field be absent and [] that it be present, even with
  // an empty value; for status_code, null means no rule and [] accepts nothing. A star is a
  // wildcard only at either end of a value, so "a*7" does not match "a-7". An entry of 20 is below
  // 100 and so is a class, 2000 to 2099, which is why 200 fails.
  const Case cases[] = {
      {"no rules accept anything", "{}", 503, {}, true},
      {"exact status", R"({"status_code":[404]})", 404, {}, true},
      {"other status", R"({"status_code":[404]})", 403, {}, false},
      {"class", R"({"status_code":[2]})", 204, {}, true},
      {"class upper end", R"({"status_code":[2]})", 299, {}, true},
      {"class outside", R"({"status_code":[2]})", 300, {}, false},
      {"any entry may pass", R"({"status_code":[404,5]})", 502, {}, true},
      {"20 covers 2000-2099 only", R"({"status_code":[20]})", 200, {}, false},
      {"empty status list accepts none", R"({"status_code":[]})", 200, {}, false},
      {"null status list accepts all", R"({"status_code":null})", 200, {}, true},
      {"prefix value", R"({"headers":{"Content-Type":["text/*"]}})", 200, {{"Content-Type", "text/html"}}, true},
      {"prefix value, other type", R"({"headers":{"Content-Type":["text/*"]}})", 200,
       {{"Content-Type", "image/png"}}, false},
      {"substring value", R"({"headers":{"content-type":["*json*"]}})", 200,
       {{"Content-Type", "application/json; charset=utf-8"}}, true},
      {"suffix value", R"({"headers":{"X-Id":["*-7"]}})", 200, {{"X-Id", "a-7"}}, true},
      {"star inside is literal", R"({"headers":{"X-Id":["a*7"]}})", 200, {{"X-Id", "a-7"}}, false},
      {"exact and case-sensitive value", R"({"headers":{"X-Id":["abc"]}})", 200, {{"X-Id", "ABC"}}, false},
      {"any later value", R"({"headers":{"X-Id":["b"]}})", 200, {{"X-Id", "a"}, {"X-Id", "b"}}, true},
      {"star wants some value", R"({"headers":{"X-Id":["*"]}})", 200, {}, false},
      {"absent rule, field absent", R"({"headers":{"Foo":null}})", 200, {}, true},
      {"absent rule, field present", R"({"headers":{"Foo":null}})", 200, {{"Foo", ""}}, false},
      {"presence rule, present", R"({"headers":{"Foo":[]}})", 200, {{"Foo", ""}}, true},
      {"presence rule, absent", R"({"headers":{"Foo":[]}})", 200, {}, false},
      {"Host is a header field here", R"({"headers":{"Host":["example.com"]}})", 200, {{"Host", "example.com"}}, true},
      {"every field must pass", R"({"headers":{"A":["1"],"B":["2"]}})", 200, {{"A", "1"}}, false},
      {"status and headers both", R"({"status_code":[2],"headers":{"A":["1"]}})", 500, {{"A", "1"}}, false},
      // A response without Transfer-Encoding has it present and empty.
      {"missing TE, values", R"({"headers":{"Transfer-Encoding":["chunked"]}})", 200, {}, false},
      {"missing TE, absent rule", R"({"headers":{"Transfer-Encoding":null}})", 200, {}, false},
      {"missing TE, presence rule", R"({"headers":{"Transfer-Encoding":[]}})", 200, {}, true},
      {"TE given", R"({"headers":{"Transfer-Encoding":["chunked"]}})", 200, {{"Transfer-Encoding", "chunked"}}, true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the expectation alone would not tell which case
    // broke.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(c.json).Match(c.status, c.header), c.want);
  }

  // A field held as an empty list of values is present.
  lib::http::Header empty_list;
  // Presence goes by the field, not by its number of values: an empty list satisfies the [] rule
  // and breaks the null rule.
  empty_list.SetValues("Foo", {});
  EXPECT_TRUE(decoded(R"({"headers":{"Foo":[]}})").Match(200, empty_list));
  EXPECT_FALSE(decoded(R"({"headers":{"Foo":null}})").Match(200, empty_list));
}

// Decodes and marshals again. Losing the difference between null and [] on the way would change
// which responses match.
TEST(ResponseMatcher, JSONKeepsAbsentAndEmptyApart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A null status list is decoded as absent and so disappears, while an empty one is kept. Inside
  // headers a null is a rule of its own and has to survive. Field names come out sorted, so Foo
  // moves behind Bar and Baz.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"status_code":null})", "{}"},
      {R"({"status_code":[]})", R"({"status_code":[]})"},
      {R"({"status_code":[2,404],"headers":{"Foo":null,"Bar":[],"Baz":["x"]}})",
       R"({"status_code":[2,404],"headers":{"Bar":[],"Baz":["x"],"Foo":null}})"},
  };
  for (const Case& c : cases) {
    lib::Result<std::string> got = lib::json::Marshal(decoded(c.in));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

}  // namespace
}  // namespace ferni::fernihttp
