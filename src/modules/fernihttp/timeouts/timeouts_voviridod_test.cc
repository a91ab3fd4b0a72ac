// The timeouts directive through the Voviridod adapter.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

TEST(TimeoutsDirective, Adapts) {
  // Durations are written in nanoseconds: 2m is 120 seconds, hence 120000000000. The optional
  // second argument comes out as write_min_rate, a plain number.
  EXPECT_EQ(runSite("timeouts /slow/* {\n write_timeout 2m 512\n}"),
            R"(route {"match":[{"path":["/slow/*"]}],"handle":[{"handler":"timeouts","write_min_rate":512,)"
            R"("write_timeout":120000000000}]})");
  // A duration and a rate are the most a line takes, so 3 is refused.
  EXPECT_EQ(runSite("timeouts {\n read_timeout 1s 2 3\n}"),
            "error: parsing fernifile tokens for 'timeouts': wrong argument count or unexpected line ending after "
            "'3', at Voviridod:3");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
