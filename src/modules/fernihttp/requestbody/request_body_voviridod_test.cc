// The request_body directive through the Voviridod adapter.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// MiB counts in powers of two: 1MiB is 1024 * 1024 = 1048576.
TEST(RequestBodyDirective, Adapts) {
  EXPECT_EQ(runSite("request_body /upload {\n max_size 1MiB\n}"),
            R"(route {"match":[{"path":["/upload"]}],"handle":[{"handler":"request_body","max_size":1048576}]})");
  // The first 68 characters end right after "max_size", so the size parser's own wording is not
  // tied down here.
  EXPECT_EQ(runSite("request_body {\n max_size 1XB\n}").substr(0, 68),
            "error: parsing fernifile tokens for 'request_body': parsing max_size");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
