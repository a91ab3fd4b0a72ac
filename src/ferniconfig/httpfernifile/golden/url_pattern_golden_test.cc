// Golden table of url_pattern named matchers: the definition lines of a site
// in, the matcher sets (or the error) out; and one whole site adapted.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/adapt_golden_util.h"
#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "ferniconfig/httpfernifile/matcher_set.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Checks url_pattern matchers at two levels. The table gives bare definition lines to
// matcherDefinitions and compares the matcher sets or the error, while the second test adapts a
// whole site and looks at the route that uses the matcher. Neither shares state with the other.
TEST(URLPatternMatcherDefinitions, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"@u url_pattern /users/:id", R"({"@u":{"url_pattern":{"pattern":"/users/:id"}}})"},
      {"@u url_pattern /users/:id {\n base_url https://example.com\n ignore_case\n}",
       R"({"@u":{"url_pattern":{"pattern":"/users/:id","base_url":"https://example.com","ignore_case":true}}})"},
      {"@u {\n url_pattern /a\n url_pattern /b\n method GET\n}",
       R"({"@u":{"method":["GET"],"url_pattern":{"pattern":"/b"}}})"},
      {"@u url_pattern", "error: expected exactly one URL pattern, at Voviridod:2"},
      {"@u url_pattern /a {\n case\n}", "error: unrecognized url_pattern option 'case', at Voviridod:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(matcherDefinitions(c.text), c.want) << c.text;
}

TEST(URLPatternMatcherDefinitions, SiteRoute) {
  // Numbers in the path index arrays: this takes the site's first route, its subroute handler, and
  // the first route inside that.
  const std::string got = outcome(R"(
example.com {
  @user url_pattern /users/:id
  respond @user "user {http.url_pattern.pathname.id}"
}
)",
                                  "apps.http.servers.srv0.routes.0.handle.0.routes.0");
  // The matcher's placeholder passes through unexpanded, and "handle" precedes "match" because
  // nested routes print sorted keys.
  EXPECT_EQ(got, R"({"handle":[{"body":"user {http.url_pattern.pathname.id}","handler":"static_response"}],)"
                 R"("match":[{"url_pattern":{"pattern":"/users/:id"}}]})");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
