// Path and header matchers, and expressions over simple conditions, run for
// every request and must not allocate once their reused buffers have grown. The global operator new of this test
// binary counts allocations while a thread asks it to.

#include <gtest/gtest.h>

#include "lib/base/count_allocations_test_util.h"
#include "ferni/context.h"
#include "modules/fernihttp/matchers/expression.h"
#include "modules/fernihttp/matchers/header.h"
#include "modules/fernihttp/matchers/header_regexp.h"
#include "modules/fernihttp/matchers/path.h"
#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/matchers/path_regexp.h"

namespace ferni::fernihttp::matchers {
namespace {

TEST(PathHeaderAllocation, MatchingAllocatesNothing) {
  Context ctx;
  // Decoding leaves the patterns as written, so Provision must run before matching: it turns
  // "*.PHP" into "*.php". The list holds prefix, suffix, substring, exact and glob forms; "/x//y",
  // reached when nothing before it matches, also needs the path with its double slashes kept.
  MatchPath path = decoded<MatchPath>(R"(["/static/*","*.PHP","*/admin/*","/api/v1/users","/a/*/[cd]","/x//y"])");
  ASSERT_FALSE(path.Provision(ctx));
  MatchPathRE path_re = decoded<MatchPathRE>(R"({"pattern":"^/nothing/(\\d+)$"})");
  ASSERT_FALSE(path_re.Provision(ctx));
  MatchHeader header = decoded<MatchHeader>(
      R"({"User-Agent":["curl/*"],"Accept":["*json*","*/*"],"X-Absent":null,"X-Present":[],"Host":["*.com"]})");
  MatchHeaderRE header_re = decoded<MatchHeaderRE>(R"({"User-Agent":{"pattern":"^wget"}})");
  ASSERT_FALSE(header_re.Provision(ctx));

  for (const char* target : {"/Some/Longer/Path/index.html", "/a//b/../C/./d", "/A/b/D", "/dir%5Cfile.php.%20"}) {
    TestRequest req(target, {{"User-Agent", "curl/7.88.1"}, {"Accept", "text/html"}, {"Accept", "*/*"},
                             {"X-Present", ""}});
    bool path_matched = false, header_matched = false, re_matched = true;
    EXPECT_EQ(testing::AllocationsOfRepeat([&] {
                path_matched = path.Match(req.r);
                // re_matched starts true and both patterns fail, so a false result shows that this
                // line ran. As path_re gives false, the "||" goes on to header_re.
                re_matched = path_re.Match(req.r) || header_re.Match(req.r);
                header_matched = header.Match(req.r);
              }),
              0u)
        << target;
    EXPECT_EQ(path_matched, std::string_view(target) != "/Some/Longer/Path/index.html") << target;
    EXPECT_TRUE(header_matched);
    EXPECT_FALSE(re_matched);
  }
}

TEST(ExpressionAllocation, SimpleConditionsAllocateNothing) {
  Context ctx;
  MatchExpression m;
  // Each condition holds for the request below; a false one would end the "&&" chain early and
  // leave the later ones unmeasured. TestRequest sets no method, so the method conditions rest on
  // the default of Request.
  m.expr = "{http.request.uri.path}.startsWith('/api') && {http.request.method} in ['GET', 'HEAD'] && "
           "method('GET') && host('a.example', 'b.example') && path('/api/*') && header({'X-Key': ['v', 'w']}) && "
           "!path_regexp('^/nothing/(\\\\d+)$')";
  const lib::Error err = m.Provision(ctx);
  ASSERT_FALSE(err) << err.message();
  TestRequest req("/api/items/42", {{"X-Key", "w"}}, "a.example");
  // The server makes the request's replacer before any route runs.
  ASSERT_NE(GetReplacer(req.r), nullptr);
  bool matched = false;
  EXPECT_EQ(testing::AllocationsOfRepeat([&] { matched = m.Match(req.r); }), 0u);
  EXPECT_TRUE(matched);
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
