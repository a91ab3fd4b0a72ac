/*
 * Checks the JSON helpers on a small struct, an array and a NaN, both for the encoded text and for
 * the warning a failure leaves.
 */
#include "ferniconfig/json_build.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ferni::ferniconfig {
namespace {

// The fields are declared b before a, so sorted output differs from field order and the two tests
// can tell them apart.
struct Two {
  int b = 1;
  int a = 2;
};
FERNI_JSON_FIELDS(Two, (b, "b"), (a, "a"));

TEST(JSONModuleObject, AddsTheNameAndSortsMembers) {
  std::vector<Warning> warnings;
  std::optional<lib::json::RawJSON> obj = JSONModuleObject(Two{}, "handler", "x", &warnings);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->text(), R"({"a":2,"b":1,"handler":"x"})");
  EXPECT_TRUE(warnings.empty());

  EXPECT_FALSE(JSONModuleObject(std::vector<int>{1, 2}, "handler", "x", &warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(warnings[0].message.empty());
}

TEST(JSON, EncodesOrWarns) {
  std::vector<Warning> warnings;
  EXPECT_EQ(JSON(Two{}, &warnings)->text(), R"({"b":1,"a":2})");
  // JSON has no form for NaN, so encoding fails.
  EXPECT_FALSE(JSON(std::nan(""), &warnings));
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace ferni::ferniconfig
