/*
 * Exercises the conversions between JSON and template values through JSON text, so the parser and
 * encoder take part as well. One helper parses and converts, the other converts and encodes and
 * folds a failure into its returned string, which lets accepted and refused values be compared in
 * the same way. The tests cover number kinds, nested data in both directions, and values that are
 * refused or limited by depth.
 */
#include "lib/template_funcs/json_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strconv.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"

namespace ferni::lib::tmpl {
namespace {

using ::testing::HasSubstr;

class FakeObject final : public Object {
 public:
  std::string_view TypeName() const override { return "*fake.Object"; }
  std::optional<Result<Value>> Member(std::string_view, Args) const override { return std::nullopt; }
};

// Text that does not parse is recorded as a test failure and then read as JSON null, so the helper
// does not dereference a failed result.
Value fromText(std::string_view text) {
  Result<json::Value> j = json::Parse(text);
  EXPECT_TRUE(j.ok()) << text;
  return ValueFromJSON(j.ok() ? *j : json::Value());
}

std::string toText(const Value& v) {
  Result<json::Value> j = ValueToJSON(v);
  if (!j.ok()) return "error: " + j.error().message();
  return json::Encode(*j).valueOr("encode failed");
}

TEST(JsonValuesTest, NumbersFromJson) {
  struct {
    const char* text;
    Value::Kind kind;
    std::string printed;
  } cases[] = {
      {"12", Value::Kind::kInt, "12"},
      {"-9223372036854775808", Value::Kind::kInt, "-9223372036854775808"},
      {"2.0", Value::Kind::kInt, "2"},  // integral, whatever its spelling
      {"1e3", Value::Kind::kInt, "1000"},
      {"9223372036854775808", Value::Kind::kUint, "9223372036854775808"},
      {"1.5", Value::Kind::kFloat, "1.5"},
      {"1e300", Value::Kind::kFloat, "1e+300"},
      {"-1e999", Value::Kind::kString, "-1e999"},  // beyond a float: the literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = fromText(c.text);
    // A wrong kind ends the whole test, later cases included, since ASSERT_EQ returns from the
    // function.
    ASSERT_EQ(v.kind(), c.kind);
    std::string got;
    switch (v.kind()) {
      case Value::Kind::kInt: got = std::to_string(v.integer()); break;
      case Value::Kind::kUint: got = std::to_string(v.unsignedInteger()); break;
      case Value::Kind::kFloat: got = FormatFloat(v.floating(), 'g', -1); break;
      case Value::Kind::kString: got = v.string(); break;
      default: break;
    }
    EXPECT_EQ(got, c.printed);
  }
}

TEST(JsonValuesTest, StructureBothWays) {
  // Members come back sorted, as template maps keep them.
  Value v = fromText(R"({"z":[true,null,"s",{"y":1}],"a":{}})");
  ASSERT_EQ(v.kind(), Value::Kind::kMap);
  EXPECT_EQ(v.map().begin()->first, "a");
  EXPECT_EQ(toText(v), R"({"a":{},"z":[true,null,"s",{"y":1}]})");
  // The largest uint64 has no exact double, so these digits survive only if the value stays an
  // unsigned integer all the way.
  EXPECT_EQ(toText(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(toText(Value(-0.25)), "-0.25");
}

TEST(JsonValuesTest, WhatCannotBeJson) {
  Time t = Time::Date(2024, 3, 7, 9, 5, 3, 500'000'000, Location::Fixed("", 3600));
  EXPECT_EQ(toText(Value(t)), R"("2024-03-07T09:05:03.5+01:00")");
  // RFC 3339 years have four digits, so the year 10000 has no valid form and the time's own
  // marshalling error comes through.
  EXPECT_THAT(toText(Value(Time::Date(10000, 1, 1, 0, 0, 0, 0, Location::UTC()))), HasSubstr("error: "));
  EXPECT_EQ(toText(Value(std::make_shared<const FakeObject>())), "error: json: unsupported type: *fake.Object");
  // The infinity sits inside a list to show that an element's error reaches the caller unchanged.
  EXPECT_EQ(toText(Value(List{Value(1.0 / 0.0)})), "error: json: unsupported value: +Inf");

  // Nesting is bounded: deeper than JSON text could be read back.
  Value deep = Value(List{});
  // Each round wraps the value once more: 1500 rounds give 1501 nested lists, which must be
  // refused, and the 900 below give 901, which must pass. The parser's depth limit has to lie
  // between the two.
  for (int i = 0; i < 1500; i++) deep = Value(List{deep});
  EXPECT_EQ(toText(deep), "error: json: value nested too deeply");
  Value ok = Value(List{});
  for (int i = 0; i < 900; i++) ok = Value(List{ok});
  EXPECT_THAT(toText(ok), ::testing::StartsWith("[[[["));
}

}  // namespace
}  // namespace ferni::lib::tmpl
