/*
 * Checks path matching from pattern list to result, and the two matching routines on their own.
 * Most cases provision a MatchPath from JSON, build a request from an escaped target and compare
 * the outcome of both match methods. Separate tests cover placeholders, what Provision does to the
 * list, and the directive form. The glob table at the end fixes the syntax, including that
 * malformed patterns match nothing.
 */
#include "modules/fernihttp/matchers/path.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

// Decodes and provisions a matcher, as matching expects its patterns prepared. A failed Provision
// is reported without ending the test, and the matcher is returned all the same.
MatchPath provisioned(std::string_view json) {
  MatchPath m = decoded<MatchPath>(json);
  Context ctx;
  EXPECT_FALSE(m.Provision(ctx));
  return m;
}

TEST(MatchPath, Matching) {
  struct Case {
    std::string what;
    std::string patterns;  // JSON
    std::string target;
    bool want;
  };
  // Patterns without a percent sign meet the decoded, cleaned path: "/dir%5Cx.php" decodes to a
  // backslash, which then separates segments. A pattern with "%2f" wants the separator escaped in
  // the request, so "/a/b" fails, while its plain characters still meet decoded ones: "/%61%2fb"
  // matches "/a%2fb". For a star in such a pattern, "%*" keeps escapes as they are and can take
  // "a%2Fb" as one piece; a plain "*" sees the decoded slash and stops there.
  const Case cases[] = {
      {"empty list", "[]", "/", false},
      {"a later star wins", R"(["/x","*"])", "/anything/at/all", true},
      {"exact, any case", R"(["/Foo/Bar"])", "/FOO/bar", true},
      {"exact is whole", R"(["/foo"])", "/foo/", false},
      {"prefix includes itself", R"(["/Foo*"])", "/foo", true},
      {"prefix, any case", R"(["/Foo*"])", "/FOO/bar", true},
      {"prefix mismatch", R"(["/foo*"])", "/fo", false},
      {"prefix ? is literal", R"(["/a?b*"])", "/a%3Fb/x", true},
      {"prefix ? is literal, miss", R"(["/a?b*"])", "/axb/x", false},
      {"prefix [ is literal", R"(["/a[b*"])", "/a%5Bb", true},
      {"suffix", R"(["*.php"])", "/dir/index.PHP", true},
      {"suffix ignores trailing dots and spaces", R"(["*.php"])", "/index.php.%20.", true},
      {"suffix mismatch", R"(["*.php"])", "/index.php5", false},
      {"backslash is a separator", R"(["/dir/x.php"])", "/dir%5Cx.php", true},
      {"substring", R"(["*/admin/*"])", "/x/admin/y", true},
      {"substring mismatch", R"(["*/admin/*"])", "/x/administrator", false},
      {"slashes merged", R"(["/a/b"])", "//a///b", true},
      {"pattern with // keeps runs", R"(["/a//b"])", "/a//b", true},
      {"pattern with // needs them", R"(["/a//b"])", "/a/b", false},
      {"dot segments resolved", R"(["/a/b"])", "/x/../a/./b", true},
      {"glob star stays in a segment", R"(["/a/*/c"])", "/a/b/c", true},
      {"glob star not across /", R"(["/a/*/c"])", "/a/b/d/c", false},
      {"glob class and ?", R"(["/a/[b-d]?"])", "/a/CX", true},
      {"glob negated class", R"(["/a/[^b]"])", "/a/b", false},
      {"malformed glob", R"(["/a/[b"])", "/a/[b", false},
      {"second pattern", R"(["/x","/y"])", "/y", true},
      {"encoded slash wanted", R"(["/a%2Fb"])", "/a%2fb", true},
      {"encoded slash, upper case", R"(["/a%2fb"])", "/a%2Fb", true},
      {"encoded slash is not /", R"(["/a%2Fb"])", "/a/b", false},
      {"%5C counts as an encoded slash", R"(["/a%2Fb"])", "/a%5Cb", true},
      {"escape then fixed tail", R"(["/a%2fb"])", "/a%2fbc", false},
      {"escaped path cleaned", R"(["/a%2fb"])", "/x/../a%2fb", true},
      {"escaped wildcard keeps escapes", R"(["/files/%*/info"])", "/files/a%2Fb/info", true},
      {"plain star over a decoded slash", R"(["/files/*/info"])", "/files/a%2Fb/info", false},
      {"plain pattern chars meet decoded ones", R"(["/a%2fb"])", "/%61%2fb", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MatchPath m = provisioned(c.patterns);
    TestRequest req(c.target);
    lib::Result<bool> got = m.MatchWithError(req.r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.target;
    // Both methods must agree, and a second match on the same request must not change the result.
    EXPECT_EQ(m.Match(req.r), c.want);
  }
}

// A "*" span that begins at a percent-escape of the path takes the whole
// escape: it neither starts inside it nor leaves part of it behind.
TEST(MatchPath, WildcardSpanStartsAtTheEscape) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const Case cases[] = {
      // The span is empty and the escape compares as an escape.
      {"/a%2fb/*%41", "/a%2fb/%41", true},
      // Decoded, the span holds a slash, which a plain star cannot take.
      {"/a%2fb/*", "/a%2fb/%2fetc", false},
      {"/a%2fb/*", "/a%2fb/%41bc", true},
      {"/a%2fb/*.txt", "/a%2fb/%41.txt", true},
      {"/a%2fb/*.txt", "/a%2fb/%41.css", false},
      // The escaped wildcard takes the escape whole.
      {"/a%2fb/%*", "/a%2fb/%2fetc", true},
  };
  // The path is the first argument here, whereas globMatch takes the pattern first.
  for (const Case& c : cases) EXPECT_EQ(matchPatternWithEscapeSequence(c.path, c.pattern), c.want) << c.pattern << " " << c.path;
}

TEST(MatchPath, Placeholders) {
  // Placeholders are filled in for each request, so Provision must leave these patterns as
  // written.
  MatchPath m = provisioned(R"(["/{http.request.header.X-Dir}/*","/{no.such}x"])");
  // Lower-cased after replacement, so an upper-case value still matches.
  EXPECT_EQ(m.patterns[0], "/{http.request.header.X-Dir}/*");
  TestRequest upper("/docs/page", {{"X-Dir", "DOCS"}});
  EXPECT_TRUE(m.Match(upper.r));
  TestRequest other("/other/page", {{"X-Dir", "DOCS"}});
  EXPECT_FALSE(m.Match(other.r));
  // An unknown placeholder is empty.
  TestRequest unknown("/x");
  // With its placeholder empty, "/{no.such}x" becomes "/x".
  EXPECT_TRUE(m.Match(unknown.r));
}

TEST(MatchPath, ProvisionAndJSON) {
  // One "*" makes the other patterns irrelevant. Provision puts it in the first slot, over "/A",
  // and leaves the rest alone, so "/B" is not even lowered.
  EXPECT_EQ(testing::JSONOf(provisioned(R"(["/A","*","/B"])")), R"(["*","*","/B"])");
  // A pattern with a placeholder keeps its case until the placeholder is replaced; "/C" has none
  // and is lowered at once.
  EXPECT_EQ(testing::JSONOf(provisioned(R"(["/A{x}B","/C"])")), R"(["/A{x}B","/c"])");
  MatchPath m;
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"a":"b"})", m));
  EXPECT_TRUE(GetModule("http.matchers.path").ok());
}

TEST(MatchPath, Voviridod) {
  struct Case {
    std::string text, want;
  };
  // Repeated lines add to one list. A bare "path" is accepted and gives an empty list, which
  // matches nothing.
  const Case cases[] = {
      {"path /a /b\npath /c", R"(["/a","/b","/c"])"},
      {"path", "[]"},
      {"path /a {\n  x\n}", "malformed path matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    MatchPath m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

TEST(Glob, Syntax) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // In "a*b*c" against "axxbyyc" the stars take "xx" and "yy". "?" and classes work on characters,
  // not bytes, so "é" counts as one. For "*[a/]*z" on "xa/z" the first star must take "xa" and the
  // class the slash: had the class taken "a", the second star would be stuck at the slash.
  // "[^a-c]" negates, and a backslash makes the next character literal, inside a class too.
  const Case cases[] = {
      {"", "", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*x*", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?", "é", true},
      {"?", "/", false},
      {"[a-c]", "b", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[\\]]", "]", true},
      {"[é]", "é", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      // A class may take a slash; the star before it backs up to let it.
      {"*[a/]*z", "xa/z", true},
      // Malformed patterns match nothing, even names they would otherwise.
      {"[]", "]", false},
      {"[a-]", "a", false},
      {"[a", "a", false},
      {"a\\", "a", false},
      {"x[", "y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  // A literal run of 700 characters must match in full before the star takes "bc", so long
  // patterns are not cut short.
  const std::string long_pattern = "/" + std::string(700, 'a') + "*";
  EXPECT_TRUE(globMatch(long_pattern, "/" + std::string(700, 'a') + "bc"));
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
