#include "lib/sfv/item.h"

#include <gtest/gtest.h>

namespace ferni::lib::sfv {
namespace {

TEST(StructuredFieldItem, BooleanOfAWholeValidItem) {
  struct Case {
    std::string_view field;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"?1", true},
      {"?0", false},
      {"?1;a=2;b", true},
      {"  ?1  ", true},
      {"?2", std::nullopt},
      {"1", std::nullopt},          // an Integer, not a Boolean
      {"\"?1\"", std::nullopt},     // a String
      {"?1, ?0", std::nullopt},     // a List, not one Item
      {"?1;A=1", std::nullopt},     // parameter keys are lower case
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BooleanItem(c.field), c.want) << c.field;
}

}  // namespace
}  // namespace ferni::lib::sfv
