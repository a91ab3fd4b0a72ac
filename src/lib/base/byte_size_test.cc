/*
 * Runs ParseByteSize over accepted texts with their byte counts and over refused ones with their
 * exact error.
 */
#include "lib/base/byte_size.h"

#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::lib {
namespace {

TEST(ByteSizeTest, Parses) {
  struct Case {
    std::string_view text;
    uint64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"42b", 42},
      {" 1k ", 1000},
      {"512KiB", 524288},
      {"10 MB", 10'000'000},
      {"2mib", 2097152},
      {"1.5gib", 1610612736},
      {"3GB", 3'000'000'000},
      {"1TiB", 1099511627776},
      {"2.5", 2},
      {"0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> got = ParseByteSize(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ByteSizeTest, Rejects) {
  // The refusals have different causes: no number, an unknown unit, a second dot, a value above
  // the limit, or a space inside the unit ("k b").
  for (std::string_view text : {"", "12 parsecs", "-1KB", "KB", "1.2.3MB", "10 EB", "10000000TB", "1 k b"}) {
    SCOPED_TRACE(text);
    Result<uint64_t> got = ParseByteSize(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), Errorf("invalid size: %q", TrimSpace(text)).message());
  }
}

}  // namespace
}  // namespace ferni::lib
