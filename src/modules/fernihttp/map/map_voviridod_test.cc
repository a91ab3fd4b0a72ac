// The map directive through the Voviridod adapter.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Pins down how mapping lines are read: a leading ~ selects input_regexp over input, and outputs
// are typed, so 42 becomes a number, true a boolean and - null, while u-$1 stays text.
TEST(MapDirective, Adapts) {
  struct Case {
    std::string_view body, want;
  } cases[] = {
      // Shorthands are expanded before directives run, so {path} stays here.
      {"map {path} {dest} {\n ~^/u/(.*)$ u-$1\n /x 42\n default none\n}",
       R"(route {"handle":[{"defaults":["none"],"destinations":["{dest}"],"handler":"map",)"
       R"("mappings":[{"input_regexp":"^/u/(.*)$","outputs":["u-$1"]},{"input":"/x","outputs":[42]}],"source":"{path}"}]})"},
      {"map /api/* {host} {a} {b} {\n x - true\n}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"destinations":["{a}","{b}"],"handler":"map",)"
       R"("mappings":[{"input":"x","outputs":[null,true]}],"source":"{host}"}]})"},
      {"map {path} {http.request.uri.query}",
       "error: parsing fernifile tokens for 'map': destination {query} conflicts with a Voviridod placeholder "
       "shorthand, at Voviridod:2"},
      {"map {path}", "error: parsing fernifile tokens for 'map': missing destination argument(s), at Voviridod:2"},
  };
  // Routes and failures both come back as text, the latter starting with "error: ", so one
  // comparison serves both kinds of case. The body is printed on a mismatch to tell the cases
  // apart.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
