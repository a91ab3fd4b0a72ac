/*
 * Checks what text each kind of PlaceholderValue gives, what its typed accessors return, and who
 * owns the bytes behind a borrowed text. The three local types supply the caller-defined cases:
 * Endpoint gets its text from a FormatValue overload, Named has a String method as well, and
 * Shouting appends its text through the PlaceholderObject interface. One table drives the ToString
 * checks, and the smaller tests cover accessors, ownership, Sprintf and the abort on a wrong
 * accessor.
 */
#include "ferni/placeholder_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace ferni {
namespace {

struct Endpoint {
  std::string name;
  int port = 0;
};
// The table expects {Name:x Port:1}, so ToString has to ask with plusV set; without it the same
// value would give {x 1}.
void FormatValue(std::string& out, const Endpoint& e, const lib::FmtSpec& spec) {
  out += spec.plusV ? lib::Sprintf("{Name:%s Port:%d}", e.name, e.port) : lib::Sprintf("{%s %d}", e.name, e.port);
}

// Renders itself, and would render otherwise through FormatValue: its own
// text must win.
struct Named {
  std::string String() const { return "named"; }
};
[[maybe_unused]] void FormatValue(std::string& out, const Named&, const lib::FmtSpec&) { out += "{verbose}"; }

class Shouting final : public PlaceholderObject {
 public:
  void AppendText(std::string& out) const override { out += "HEY"; }
};

TEST(PlaceholderValueTest, ToStringOfEachKind) {
  // The last number is nanoseconds: 120000000 prints as .12, which also pins the dropping of
  // trailing zeros.
  const lib::Time t = lib::Time::Date(2009, 11, 10, 23, 4, 5, 120000000, lib::Location::UTC());
  struct Case {
    const char* what;
    PlaceholderValue value;
    std::string want;
  };
  // The bytes case gives its length, 3, because a bare literal would end at the NUL and leave just
  // "a". A float32 widened to double before printing would show 0.10000000149011612, not 0.1.
  const std::vector<Case> cases = {
      {"null", PlaceholderValue(), ""},
      {"nullptr", nullptr, ""},
      {"text", "abc", "abc"},
      {"borrowed text", PlaceholderValue::View("view"), "view"},
      {"bytes", PlaceholderValue::Bytes(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {"byte is a character", PlaceholderValue::Byte(65), "A"},
      {"high byte is its code point", PlaceholderValue::Byte(0xE9), "\xC3\xA9"},
      {"code points", PlaceholderValue::Runes(U"h\u00e9\U0001F600"), "h\xC3\xA9\xF0\x9F\x98\x80"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"32-bit integer is a number", int32_t{65}, "65"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"int16", int16_t{-7}, "-7"},
      {"float64 shortest", 0.1, "0.1"},
      {"float64 large, no exponent", 1e21, "1000000000000000000000"},
      {"float64 small, no exponent", 1e-7, "0.0000001"},
      {"float64 integral", 3.0, "3"},
      {"float32 at its precision", 0.1f, "0.1"},
      {"NaN", std::nan(""), "NaN"},
      {"infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"time", t, "2009-11-10 23:04:05.12 +0000 UTC"},
      {"time with monotonic reading", PlaceholderValue::TimeWithMonotonic(t, 1'000'000'002),
       "2009-11-10 23:04:05.12 +0000 UTC m=+1.000000002"},
      {"duration", lib::Duration(1'500'000'000), "1.5s"},
      {"error", lib::Error("boom"), "boom"},
      {"no error", lib::Error(), ""},
      {"object", std::shared_ptr<const PlaceholderObject>(std::make_shared<Shouting>()), "HEY"},
      {"null object", std::shared_ptr<const PlaceholderObject>(), ""},
      {"list", PlaceholderValue::Of(std::vector<std::string>{"a", "b"}), "[a b]"},
      {"map", PlaceholderValue::Of(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {"record, verbose", PlaceholderValue::Of(Endpoint{"x", 1}), "{Name:x Port:1}"},
      {"own text before verbose form", PlaceholderValue::Of(Named{}), "named"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(c.value), c.want) << c.what;
}

TEST(PlaceholderValueTest, KindsAndTypedAccess) {
  EXPECT_EQ(PlaceholderValue(lib::Error()).kind(), PlaceholderValue::Kind::kNull);
  EXPECT_EQ(PlaceholderValue(uint16_t{3}).uint64(), 3u);
  EXPECT_EQ(PlaceholderValue(-3L).int64(), -3);
  // 0.5 is exact in both float and double, so plain equality holds after widening; 0.1f would not
  // equal 0.1.
  EXPECT_EQ(PlaceholderValue(0.5f).float64(), 0.5);
  EXPECT_EQ(PlaceholderValue::Bytes("xy").kind(), PlaceholderValue::Kind::kBytes);
  EXPECT_EQ(PlaceholderValue::Bytes("xy").text(), "xy");

  auto v = PlaceholderValue::Of(Endpoint{"x", 1});
  // This one is an ASSERT because the next line dereferences the pointer.
  ASSERT_NE(v.As<Endpoint>(), nullptr);
  EXPECT_EQ(v.As<Endpoint>()->port, 1);
  EXPECT_EQ(v.As<Named>(), nullptr);
  EXPECT_EQ(PlaceholderValue("s").As<Endpoint>(), nullptr);
}

TEST(PlaceholderValueTest, ViewBorrowsAndToOwnedCopies) {
  std::string source = "borrowed";
  auto view = PlaceholderValue::View(source);
  EXPECT_TRUE(view.IsBorrowed());
  EXPECT_EQ(view.text().data(), source.data());

  auto owned = view.ToOwned();
  EXPECT_FALSE(owned.IsBorrowed());
  // The new text has eight characters like the old one, so the string keeps its buffer and the
  // view's pointer and length still fit.
  source.assign("changed!");
  EXPECT_EQ(owned.text(), "borrowed");
  EXPECT_EQ(view.text(), "changed!");
}

TEST(PlaceholderValueTest, FormatsThroughSprintf) {
  EXPECT_EQ(lib::Sprintf("%v|%s", PlaceholderValue(42), PlaceholderValue("x")), "42|x");
}

TEST(PlaceholderValueDeathTest, WrongAccessorAborts) {
  // The statement runs in a child process, whose error output must contain "int64".
  EXPECT_DEATH((void)PlaceholderValue("x").int64(), "int64");
}

}  // namespace
}  // namespace ferni
