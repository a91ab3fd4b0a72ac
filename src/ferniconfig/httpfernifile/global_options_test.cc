#include "ferniconfig/httpfernifile/global_options.h"

#include <gtest/gtest.h>

namespace ferni::ferniconfig::httpfernifile {
namespace {

lib::Result<std::any> countOccurrences(voviridod::Dispenser&, const std::any& existing) {
  return existing.has_value() ? std::any_cast<int>(existing) + 1 : 1;
}

TEST(GlobalOptions, RegisterAndLookUp) {
  RegisterGlobalOption("gotest_count", countOccurrences);
  const UnmarshalGlobalFunc* parser = GetGlobalOption("gotest_count");
  ASSERT_NE(parser, nullptr);
  voviridod::Dispenser d;
  lib::Result<std::any> first = (*parser)(d, std::any());
  ASSERT_TRUE(first);
  lib::Result<std::any> second = (*parser)(d, *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::any_cast<int>(*second), 2);

  EXPECT_EQ(GetGlobalOption("gotest_missing"), nullptr);
  EXPECT_EQ(GetGlobalOption("gotest_coun"), nullptr);
}

TEST(GlobalOptionsDeathTest, DuplicateNameStopsTheProcess) {
  RegisterGlobalOption("gotest_twice", countOccurrences);
  EXPECT_DEATH(RegisterGlobalOption("gotest_twice", countOccurrences), "global option gotest_twice already registered");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
