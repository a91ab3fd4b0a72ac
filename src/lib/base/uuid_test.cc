/*
 * Checks that random UUIDs carry their version and variant marks and survive a round trip through
 * text, that Parse takes each accepted form and turns down near misses with the expected message,
 * and that a default UUID is zero.
 */
#include "lib/base/uuid.h"

#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

TEST(UUIDTest, NewRandomIsVersion4) {
  Result<UUID> a = UUID::NewRandom(), b = UUID::NewRandom();
  ASSERT_TRUE(a.ok() && b.ok());
  // 122 random bits would have to agree for these to be equal by chance.
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(a->IsZero());
  std::string text = a->String();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(*UUID::Parse(text), *a);
}

TEST(UUIDTest, ParseForms) {
  const std::string canonical = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  struct Case {
    std::string input;
    std::string error;  // "" when it parses to canonical
  };
  // The bad inputs fail at different stages: length, prefix or braces, dashes, digits. The ones
  // with a parenthesis or an unclosed brace are 38 characters long, so they get past the length
  // check.
  const Case cases[] = {
      {canonical, ""},
      {"F47AC10B-58CC-4372-A567-0E02B2C3D479", ""},
      {"urn:uuid:" + canonical, ""},
      {"URN:UUID:" + canonical, ""},
      {"{" + canonical + "}", ""},
      {"f47ac10b58cc4372a5670e02b2c3d479", ""},
      {canonical + "\n", "invalid UUID length: 37"},
      {" " + canonical, "invalid UUID length: 37"},
      {"", "invalid UUID length: 0"},
      {"urn:uuie:" + canonical, "invalid urn prefix: \"urn:uuie:\""},
      {"(" + canonical + ")", "invalid UUID format"},
      {"{" + canonical + "x", "invalid UUID format"},
      {"f47ac10b-58cc-4372-a567_0e02b2c3d479", "invalid UUID format"},
      {"g47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
      {"f47ac10b58cc4372a5670e02b2c3d47z", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    Result<UUID> u = UUID::Parse(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(u.ok()) << c.input << ": " << u.error().message();
      // String writes lower case, so one canonical text serves for every accepted form.
      EXPECT_EQ(u->String(), canonical) << c.input;
    } else {
      ASSERT_FALSE(u.ok()) << c.input;
      EXPECT_EQ(u.error().message(), c.error) << c.input;
    }
  }
}

TEST(UUIDTest, Zero) {
  UUID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace ferni::lib
