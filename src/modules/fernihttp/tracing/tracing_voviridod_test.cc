// The tracing directive through the Voviridod adapter.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

TEST(TracingDirective, Adapts) {
  // want is either the full JSON or the word "error". An unset span still appears as "", while
  // empty span_attributes are omitted. The attributes sit in a sorted map, so env comes before
  // user although it was written second.
  struct Case {
    std::string_view body, want;
  } cases[] = {
      // Shorthands are expanded before directives run, so {path} stays here.
      {"tracing", R"(route {"handle":[{"handler":"tracing","span":""}]})"},
      {"tracing /api/* {\n span {method}\n span_attributes {\n  user {path}\n  env \"prod eu\"\n }\n}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"tracing","span":"{method}",)"
       R"("span_attributes":{"env":"prod eu","user":"{path}"}}]})"},
      {"tracing extra", "error"},
      {"tracing {\n span a b\n}", "error"},
      {"tracing {\n span\n}", "error"},
      {"tracing {\n span_attributes {\n  lonely\n }\n}", "error"},
      {"tracing {\n span_attributes {\n  k v w\n }\n}", "error"},
      {"tracing {\n sampler always\n}", "error"},
  };
  // A path after the directive's name becomes a matcher, while a plain word there is a surplus
  // argument and fails.
  for (const Case& c : cases) {
    const std::string got = runSite(c.body);
    if (c.want == "error") {
      // Just the prefix is compared, which ties the error to this directive and leaves the rest of
      // its wording open.
      EXPECT_TRUE(got.starts_with("error: parsing fernifile tokens for 'tracing'")) << c.body << "\n" << got;
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
