/*
 * Checks rewrites by running them on requests parsed from text and comparing the resulting
 * request-URI line, path, fragment and method. Most tests call RewriteRequest directly through
 * apply, which builds a new request each time, so ServeHTTP and the next handler play no part.
 * Rewrites that hold expressions are provisioned first; a rewrite that is not provisioned also
 * stays off the file placeholder shortcut. The last tests look at provisioning errors and at the
 * JSON form.
 */
#include "modules/fernihttp/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include "ferni/context.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::rewrite {
namespace {

lib::http::Request requestFor(std::string_view method, std::string_view target) {
  lib::http::Request r;
  r.method = std::string(method);
  // RewriteRequest compares its new line with this one to tell whether the URI changed, so it has
  // to hold the target as given.
  r.request_uri = std::string(target);
  if (lib::Error err = lib::http::ParseRequestURIInto(target, r.url)) throw std::runtime_error(err.message());
  return r;
}

struct Outcome {
  std::string method;
  std::string uri;       // request-URI line
  std::string path;      // decoded
  std::string raw_path;  // "" when the default escaping fits
  std::string fragment;
  bool changed = false;
};

Outcome apply(const Rewrite& rw, std::string_view target, const Replacer& repl, std::string_view method = "GET") {
  lib::http::Request r = requestFor(method, target);
  const bool changed = rw.RewriteRequest(r, repl);
  return {r.method, r.request_uri, r.url.path, r.url.raw_path, r.url.fragment, changed};
}

// A replacer with a few values the cases use.
struct TestReplacer {
  Replacer repl{kEmptyReplacer};
  // "weird" has a space and an "&" that a query has to escape, "qpath" carries a query with
  // braces, and the file value holds a "?" that must stay in the path. Names not set here, such as
  // "unknown", resolve to nothing.
  TestReplacer() {
    repl.Set("weird", "a b&c");
    repl.Set("qpath", "/x?k={v}");
    repl.Set("http.request.uri.query", "p=1&q=2");
    repl.Set("http.matchers.file.relative", "/dir/a b?.html");
    repl.Set("num", int64_t{42});
  }
};

TEST(RewriteURI, Cases) {
  struct Case {
    std::string uri;
    std::string target;
    std::string want_uri;
    std::string want_path;
    std::string want_fragment = "";
    bool changed = true;
  };
  // "/new" keeps the old query and "/new?" drops it. A lone "#frag" reports no change because the
  // fragment is not in the request-URI line. "{unknown}" leaves an empty path, for which the line
  // shows "/". The doubled slash after "/f" stays, since a path set by uri alone is cleaned only
  // when it climbs.
  const Case cases[] = {
      {"/new", "/old?a=1", "/new?a=1", "/new"},
      {"/new?", "/old?a=1", "/new", "/new"},
      {"?b=2", "/old?a=1", "/old?b=2", "/old"},
      {"#frag", "/old?a=1", "/old?a=1", "/old", "frag", false},
      {"/new?a=1&b=", "/old", "/new?a=1&b", "/new"},
      {"/new?a=1&", "/old", "/new?a=1", "/new"},
      {"/new?v={weird}", "/old", "/new?v=a+b%26c", "/new"},
      {"/new?{http.request.uri.query}&r=1", "/old", "/new?p=1&q=2&r=1", "/new"},
      {"/new?n={num}&u={unknown}", "/old", "/new?n=42&u=", "/new"},
      // The escaped slash survives into the text; the new path is decoded.
      {"/pre{http.request.uri.path}/x", "/a%2Fb", "/pre/a/b/x", "/pre/a/b/x"},
      // A path placeholder that carries a query: braces in it stay literal.
      {"{qpath}", "/old?z=9", "/x?k=%7Bv%7D", "/x"},
      {"{qpath}?keep=1", "/old", "/x?keep=1", "/x"},
      {"/f/{http.matchers.file.relative}", "/old", "/f//dir/a%20b%3F.html", "/f//dir/a b?.html"},
      {"/n#top", "/old", "/n", "/n", "top"},
      {"{unknown}", "/old?a=1", "/?a=1", ""},
  };
  const TestReplacer values;
  const Replacer& repl = values.repl;
  for (const Case& c : cases) {
    Rewrite rw;
    rw.uri = c.uri;
    const Outcome o = apply(rw, c.target, repl);
    EXPECT_EQ(o.uri, c.want_uri) << c.uri << " on " << c.target;
    EXPECT_EQ(o.path, c.want_path) << c.uri << " on " << c.target;
    EXPECT_EQ(o.fragment, c.want_fragment) << c.uri << " on " << c.target;
    EXPECT_EQ(o.changed, c.changed) << c.uri << " on " << c.target;
  }
}

// The file matcher's placeholder alone, as try_files writes it, is read
// straight into the path once provisioned: the outcome stays that of the
// general substitution, whatever the value holds.
TEST(RewriteURI, FilePlaceholderAloneAsGeneral) {
  // A "#", "?", "%2F" or brace in a value has to stay a plain character of the path both ways. The
  // number and the unset value are not strings, so the shortcut passes them on to the general
  // substitution; the climbing one is cleaned later by RewriteRequest in both.
  const PlaceholderValue values[] = {
      PlaceholderValue("/index.php"), PlaceholderValue("/dir/a b?.html"), PlaceholderValue("/a#b%2Fc"),
      PlaceholderValue("/x/../../y"), PlaceholderValue("/{weird}"),       PlaceholderValue(""),
      PlaceholderValue(int64_t{7}),   PlaceholderValue(),
  };
  for (std::string_view name : {"http.matchers.file.relative", "http.matchers.file.remainder"}) {
    for (const PlaceholderValue& v : values) {
      Replacer repl{kEmptyReplacer};
      repl.Set("weird", "w");
      repl.Set(name, v);
      // Only the second is provisioned, so file_placeholder_ stays empty in general and it takes
      // the substitution.
      Rewrite general, provisioned;
      general.uri = provisioned.uri = "{" + std::string(name) + "}";
      Context ctx;
      ASSERT_FALSE(provisioned.Provision(ctx));
      const std::string trace = std::string(name) + " = " + ToString(v);
      const Outcome want = apply(general, "/old?a=1", repl), got = apply(provisioned, "/old?a=1", repl);
      EXPECT_EQ(got.uri, want.uri) << trace;
      EXPECT_EQ(got.path, want.path) << trace;
      EXPECT_EQ(got.raw_path, want.raw_path) << trace;
      EXPECT_EQ(got.changed, want.changed) << trace;
    }
  }
}

// A rewrite must never hand on a path that climbs above the root, however
// its escapes were written.
TEST(RewriteURI, DecodedClimbIsCleaned) {
  const TestReplacer values;
  const Replacer& repl = values.repl;
  struct Case {
    std::string uri, target, want_uri;
  };
  // The first case becomes "/static/..%2F..%2Fetc/passwd"; decoded, one ".." cancels "static" and
  // the other stops at the root, leaving "/etc/passwd". The last does not climb and merely loses
  // its escaped slash.
  const Case cases[] = {
      {"/static{http.request.uri.path}", "/..%2F..%2Fetc/passwd", "/etc/passwd"},
      {"/static{http.request.uri.path}", "/%2E%2E%2Fsecret", "/secret"},
      {"/a/../../b", "/old", "/b"},
      {"/static{http.request.uri.path}", "/ok%2Fpath", "/static/ok/path"},
  };
  for (const Case& c : cases) {
    Rewrite rw;
    rw.uri = c.uri;
    const Outcome o = apply(rw, c.target, repl);
    EXPECT_EQ(o.uri, c.want_uri) << c.target;
    EXPECT_EQ(o.path, c.want_uri) << c.target;
  }
  // Here the strip leaves "/..%2F..%2Fsecret", and canonicalizePath cleans it before the final
  // climb check.
  Rewrite strip;
  strip.strip_path_prefix = "/api";
  EXPECT_EQ(apply(strip, "/api/..%2F..%2Fsecret", repl).uri, "/secret");
}

TEST(RewriteStrip, Cases) {
  struct Case {
    std::string prefix, suffix, target, want_uri;
  };
  // Case is ignored, also in the suffix. Stripping all of "/api" leaves "", which becomes "/".
  // "/a%2Fb" has to match its escape as written, while a plain space matches "%20". "/ap" and
  // "/index.htm" match only in part and stay whole.
  const Case cases[] = {
      {"/api", "", "/API/users", "/users"},
      {"/api", "", "/ap", "/ap"},
      {"/api", "", "/api", "/"},
      {"api", "", "/api/users?x=1", "/users?x=1"},
      {"/a%2Fb", "", "/a%2Fb/c", "/c"},
      {"/a b", "", "/a%20b/c", "/c"},
      {"/api", "", "/other/api", "/other/api"},
      {"", ".html", "/index.html", "/index"},
      {"", ".HTML", "/index.html", "/index"},
      {"", " x", "/a%20x", "/a"},
      {"", ".html", "/index.htm", "/index.htm"},
      {"", "/c%2Fd", "/a/c%2Fd", "/a"},
  };
  const TestReplacer values;
  const Replacer& repl = values.repl;
  for (const Case& c : cases) {
    Rewrite rw;
    rw.strip_path_prefix = c.prefix;
    rw.strip_path_suffix = c.suffix;
    EXPECT_EQ(apply(rw, c.target, repl).uri, c.want_uri) << c.prefix << c.suffix << " on " << c.target;
  }
}

TEST(RewriteSubstringAndRegexp, Cases) {
  const TestReplacer values;
  const Replacer& repl = values.repl;
  Rewrite once;
  // One replacement in the path and one in the query; the double slash in the query stays, as only
  // the path is cleaned.
  once.uri_substring.push_back({"/old/", "/new/", 1});
  EXPECT_EQ(apply(once, "/old/old/x?r=/old//old/", repl).uri, "/new/old/x?r=/new//old/");

  Rewrite all;
  all.uri_substring.push_back({"a", "b", 0});
  EXPECT_EQ(apply(all, "/aaa?a=a", repl).uri, "/bbb?b=b");

  Rewrite re;
  re.path_regexp.push_back({"^/(\\w+)/(?P<id>\\d+)$", "/$1x/$id", {}});
  testing::Generation gen;
  ASSERT_FALSE(re.Provision(gen.ctx()));
  // "$1x" names the group "1x", which does not exist.
  EXPECT_EQ(apply(re, "/user/42", repl).uri, "//42");
  re.path_regexp[0].replace = "/$1/$id";
  ASSERT_FALSE(re.Provision(gen.ctx()));
  // The expression does not touch the query, so "?q" comes through without a "=".
  EXPECT_EQ(apply(re, "/user/42?q", repl).uri, "/user/42?q");
  // Braces are placeholders first: "${1}" is gone before the expression runs.
  re.path_regexp[0].replace = "/${1}";
  ASSERT_FALSE(re.Provision(gen.ctx()));
  EXPECT_EQ(apply(re, "/user/42", repl).uri, "/$");
}

TEST(RewriteQueryOps, Cases) {
  const TestReplacer values;
  const Replacer& repl = values.repl;
  struct Case {
    std::string json;
    std::string target;
    std::string want_uri;
  };
  // Results are sorted by key, even for "{}" and for a rename that finds nothing. "<$1>" turns
  // "x12" into "x<12>", which is escaped on output, and b is left alone. Deleting the one key
  // leaves no "?". The js delimiter is needed where the JSON contains )" itself.
  const Case cases[] = {
      {R"({"rename":[{"key":"a","val":"b"}],"set":[{"key":"c","val":"1"}],"delete":["d"]})", "/p?d=4&a=1&z=0",
       "/p?b=1&c=1&z=0"},
      {R"({"rename":[{"key":"missing","val":"b"}]})", "/p?z=1&a=2", "/p?a=2&z=1"},
      {R"({"add":[{"key":"a","val":"{weird}"}]})", "/p?a=1", "/p?a=1&a=a+b%26c"},
      {R"({"replace":[{"key":"*","search":"x","replace":"y"}]})", "/p?a=xx&b=x", "/p?a=yy&b=y"},
      {R"js({"replace":[{"key":"a","search_regexp":"(\\d+)","replace":"<$1>"}]})js", "/p?a=x12&b=12",
       "/p?a=x%3C12%3E&b=12"},
      {R"({"replace":[{"key":"a","search":"{unknown}","replace":"z"}]})", "/p?a={unknown}", "/p?a=z"},
      {R"({})", "/p?b=2&a=1", "/p?a=1&b=2"},
      {R"({"delete":["a"]})", "/p?a=1", "/p"},
  };
  testing::Generation gen;
  for (const Case& c : cases) {
    Rewrite rw;
    // Set even for "{}", since an absent query would skip the operations and their sorting.
    rw.query.emplace();
    ASSERT_FALSE(lib::json::StrictUnmarshalJSON(c.json, *rw.query)) << c.json;
    ASSERT_FALSE(rw.Provision(gen.ctx())) << c.json;
    EXPECT_EQ(apply(rw, c.target, repl).uri, c.want_uri) << c.json;
  }
}

TEST(RewriteMethod, UpperCasesAndReplaces) {
  const TestReplacer values;
  const Replacer& repl = values.repl;
  Rewrite rw;
  rw.method = "post";
  Outcome o = apply(rw, "/x", repl);
  EXPECT_EQ(o.method, "POST");
  EXPECT_TRUE(o.changed);
  // An unknown placeholder empties the method; nothing falls back to the old one.
  rw.method = "{unknown}";
  EXPECT_EQ(apply(rw, "/x", repl).method, "");
  // Upper-cased to GET, the method the request already has.
  rw.method = "get";
  EXPECT_FALSE(apply(rw, "/x", repl).changed);
}

TEST(RewriteHelpers, BuildQueryString) {
  const TestReplacer values;
  const Replacer& repl = values.repl;
  // Only the first "=" splits a pair, and the empty piece between the two "&" vanishes.
  EXPECT_EQ(buildQueryString("a=b=c&&d", repl), "a=b=c&d");
  EXPECT_EQ(buildQueryString("{http.request.uri.query}", repl), "p=1&q=2");
  EXPECT_EQ(buildQueryString("x={http.request.uri.query}", repl), "x=p%3D1%26q%3D2");
  EXPECT_EQ(escapePathPreservingSlashes("/a b/c?"), "/a%20b/c%3F");
  // An escape that does not decode stops stripping.
  EXPECT_EQ(trimPathPrefix("/%zz/c", "/ x"), "/%zz/c");
  EXPECT_EQ(trimPathSuffix("/c%zz", "c x"), "/c%zz");
  // Position 1 plus three characters just fits the length of four; the next string is one short.
  EXPECT_TRUE(hasValidPercentEncoding("x%2F", 1));
  EXPECT_FALSE(hasValidPercentEncoding("x%2", 1));
  EXPECT_FALSE(hasValidPercentEncoding("x%zz", 1));
  EXPECT_FALSE(hasValidPercentEncoding("%2F", -1));
}

TEST(RewriteProvision, Errors) {
  testing::Generation gen;
  const std::string prefix = R"([{"handle":[{"handler":"rewrite",)";
  EXPECT_NE(gen.RoutesError(prefix + R"("path_regexp":[{"find":""}]}]}])").find("path_regexp find cannot be empty"),
            std::string::npos);
  // Expressions are counted from 0, so 1 is the second; the first compiles.
  EXPECT_NE(gen.RoutesError(prefix + R"("path_regexp":[{"find":"a"},{"find":"("}]}]}])")
                .find("compiling regular expression 1: error parsing regexp"),
            std::string::npos);
  EXPECT_NE(gen.RoutesError(prefix + R"("query":{"replace":[{"key":"k","search_regexp":"("}]}}]}])")
                .find("compiling regular expression ( in query rewrite replace operation: replacement for query "
                      "field 'k': error parsing regexp"),
            std::string::npos);
  EXPECT_EQ(gen.RoutesError(prefix + R"("uri":"/x","query":{"set":[{"key":"a","val":"1"}]}}]}])"), "");
}

TEST(RewriteJSON, RoundTrip) {
  // Members stand in their declared order and none has its zero value, since omitempty would leave
  // that out and the texts would differ.
  const std::string json =
      R"({"method":"GET","uri":"/x","strip_path_prefix":"/a","strip_path_suffix":".b","uri_substring":[{"find":"a","replace":"b","limit":2}],)"
      R"("path_regexp":[{"find":"c","replace":"d"}],"query":{"rename":[{"key":"a","val":"b"}],"set":[{"key":"c","val":"1"}],)"
      R"("add":[{"key":"e","val":"2"}],"replace":[{"key":"*","search":"x","search_regexp":"y","replace":"z"}],"delete":["f"]}})";
  Rewrite rw;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(json, rw));
  EXPECT_EQ(testing::JSONOf(rw), json);
  Rewrite empty;
  EXPECT_EQ(testing::JSONOf(empty), "{}");
}

}  // namespace
}  // namespace ferni::fernihttp::rewrite
