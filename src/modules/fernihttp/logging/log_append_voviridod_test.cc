// The log_append directive through the Voviridod adapter.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// The path matcher moves into the route's match list and the "<" turns into the early flag.
// Without a matcher, the route has no match list, and {resp_body} comes out as written.
TEST(LogAppendDirective, Adapts) {
  EXPECT_EQ(runSite("log_append /api/* <user {http.request.header.X-User}"),
            R"(route {"match":[{"path":["/api/*"]}],"handle":[{"early":true,"handler":"log_append","key":"user",)"
            R"("value":"{http.request.header.X-User}"}]})");
  EXPECT_EQ(runSite("log_append body {resp_body}"),
            R"(route {"handle":[{"handler":"log_append","key":"body","value":"{resp_body}"}]})");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
