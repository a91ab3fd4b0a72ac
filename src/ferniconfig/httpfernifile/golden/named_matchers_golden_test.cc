// Golden table of named matcher definitions: the definition lines of a site
// in, the matcher sets (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/adapt_golden_util.h"
#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

TEST(MatcherDefinitions, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"@a", R"({"@a":{}})"},
      {"@a path /x /y", R"({"@a":{"path":["/x","/y"]}})"},
      {"@a {\n path /a\n path /b\n method GET\n}", R"({"@a":{"method":["GET"],"path":["/a","/b"]}})"},
      {"@a not path /x", R"({"@a":{"not":[{"path":["/x"]}]}})"},
      {"@a {\n not {\n  path /x\n  method POST\n }\n}", R"({"@a":{"not":[{"method":["POST"],"path":["/x"]}]}})"},
      // Regular-expression matchers name their captures after the matcher.
      {"@api path_regexp ^/api/(.*)$", R"({"@api":{"path_regexp":{"name":"api","pattern":"^/api/(.*)$"}}})"},
      {"@a path /x\n@b header X-A b", R"({"@a":{"path":["/x"]},"@b":{"header":{"X-A":["b"]}}})"},
      {"@a path /x\n@a method GET", "error: matcher is defined more than once: @a"},
      {"@a foo bar", "error: getting matcher module 'foo': module not registered: http.matchers.foo"},
      {"@a path {\n x\n}", "error: malformed path matcher: blocks are not supported, at Voviridod:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(matcherDefinitions(c.text), c.want) << c.text;
}

// The expression forms: @name "expr" (any quoting) holds only the
// expression, named after the matcher; `expression` lines take part in a
// definition like any other matcher; in a nested set a quoted text is an
// unnamed expression.
TEST(MatcherDefinitions, ExpressionForms) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"@a \"{method} == 'GET'\" path /ignored",
       R"j({"@a":{"expression":{"expr":"{method} == 'GET'","name":"a"}}})j"},
      {"@a `{path}.startsWith('/x')`", R"j({"@a":{"expression":{"expr":"{path}.startsWith('/x')","name":"a"}}})j"},
      {"@a <<EOF\n  {method} == 'GET'\n  EOF", R"j({"@a":{"expression":{"expr":"{method} == 'GET'","name":"a"}}})j"},
      {"@a {\n expression \"host('a.example')\"\n path /x\n}",
       R"j({"@a":{"expression":{"expr":"host('a.example')","name":"a"},"path":["/x"]}})j"},
      // Unquoted tokens of one line form one expression, without a name.
      {"@a expression method('GET') || method('HEAD')",
       R"j({"@a":{"expression":"method('GET') || method('HEAD')"}})j"},
      {"@a not \"method('GET')\"", R"j({"@a":{"not":[{"expression":"method('GET')"}]}})j"},
      {"@a {\n expression \"true\"\n expression \"false\"\n}",
       "error: repeated expression matchers are not supported, combine them into one expression with &&, at "
       "Voviridod:4"},
      {"@a expression", "error: wrong argument count or unexpected line ending after 'expression', at Voviridod:2"},
  };
  for (const Case& c : cases) EXPECT_EQ(matcherDefinitions(c.text), c.want) << c.text;
}

// The examples of the expression matcher adapted in a whole site: the
// shorthand placeholders are rewritten before the expression is kept.
TEST(MatcherDefinitions, ExpressionSiteRoutes) {
  const std::string got = outcome(R"j(
example.com {
  @api `{path}.startsWith("/api") && header({'X-Key': 'v'})`
  @get expression method('GET')
  respond @api "api"
  respond @get "get {re.get.1}"
}
)j",
                                  "apps.http.servers.srv0.routes.0.handle.0.routes");
  EXPECT_EQ(got, R"j([{"handle":[{"body":"api","handler":"static_response"}],)j"
                 R"j("match":[{"expression":{"expr":"{http.request.uri.path}.startsWith(\"/api\") \u0026\u0026 )j"
                 R"j(header({'X-Key': 'v'})","name":"api"}}]},)j"
                 R"j({"handle":[{"body":"get {http.regexp.get.1}","handler":"static_response"}],)j"
                 R"j("match":[{"expression":{"expr":"method('GET')","name":"get"}}]}])j");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
