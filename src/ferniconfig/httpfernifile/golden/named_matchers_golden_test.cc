// Golden table of named matcher definitions: the definition lines of a site
// in, the matcher sets (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "ferniconfig/httpfernifile/matcher_set.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// The definitions of the segments of text, or "error: " and the error.
std::string definitions(std::string_view text) {
  voviridod::ParseResult parsed = voviridod::Parse("Voviridod", "example.com {\n" + std::string(text) + "\n}\n");
  if (parsed.error) return "error: " + parsed.error.message();
  MatcherDefinitions defs;
  for (const voviridod::Segment& segment : parsed.blocks.at(0).segments) {
    voviridod::Dispenser d(segment.tokens);
    if (Error err = parseMatcherDefinitions(d, defs)) return "error: " + err.message();
  }
  return jsonOf(defs);
}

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
  for (const Case& c : cases) EXPECT_EQ(definitions(c.text), c.want) << c.text;
}

// The expression forms need the expression matcher's module.
TEST(MatcherDefinitions, ExpressionForms) {
  for (std::string_view text : {"@a \"{method} == 'GET'\" path /ignored", "@a `{path}.startsWith('/x')`",
                                "@a <<EOF\n {method} == 'GET'\n EOF", "@a expression \"{method} == 'GET'\""}) {
    const std::string got = definitions(text);
    if (expressionMatcherAvailable()) {
      EXPECT_TRUE(got.starts_with(R"({"@a":{"expression":)")) << got;
    } else {
      EXPECT_EQ(got, "error: the expression matcher is not available in this build yet, at Voviridod:2") << text;
    }
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
