/*
 * Checks the writer against exact expected text: string escaping, member order, number forms and
 * the two reformatters. Some inputs are built in code and others read with Parse, so those tests
 * cover reading and writing together. An Error converts to true when it holds a failure, hence
 * ASSERT_FALSE around calls that should succeed.
 */
#include "lib/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/json/parse.h"
#include "lib/json/syntax_error.h"

namespace ferni::lib::json {
namespace {

std::string str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(EncodeTest, StringEscaping) {
  // The case with \x00 passes its length, as the string would otherwise end at the zero byte. It
  // also shows 0x7F going out unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFF byte", R"("bad\ufffd byte")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},         // overlong: each byte replaced
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},  // truncated sequence
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(str(in), want) << in;
  EXPECT_EQ(str("<&>", false), R"("<&>")");
}

TEST(EncodeTest, StringsRoundTrip) {
  std::string all;
  // Covers every ASCII byte, then sequences of two, three and four bytes. Invalid UTF-8 is left
  // out because it is replaced and would not come back equal.
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80";
  Result<Value> back = Parse(str(all));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->string(), all);
}

TEST(EncodeTest, ObjectsInOrderOrSorted) {
  Result<Value> v = Parse(R"({"b":1,"a":{"d":[],"c":{}},"B":2,"é":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*Encode(*v), R"({"b":1,"a":{"d":[],"c":{}},"B":2,"é":3})");
  EncodeOptions sorted;
  sorted.sort_keys = true;
  // Byte order puts B (0x42) before a (0x61), and é last as its first byte is 0xC3. The nested
  // object is sorted too.
  EXPECT_EQ(*Encode(*v, sorted), R"({"B":2,"a":{"c":{},"d":[]},"b":1,"é":3})");
}

TEST(EncodeTest, Numbers) {
  // Parsed numbers keep their text; numbers made in code take their shortest form.
  Result<Value> v = Parse("[1.50, 1E2, -0, 12345678901234567890123, 1e400]");
  ASSERT_TRUE(v.ok());
  // 1e400 is beyond the range of a double and survives because the text is kept.
  EXPECT_EQ(*Encode(*v), "[1.50,1E2,-0,12345678901234567890123,1e400]");

  Value made(Value::Array{Value(0.1), Value(1e21), Value(1e-7), Value(123456789.0), Value(-5), Value(UINT64_MAX),
                          Value(100.0), Value(1e20)});
  // The exponent form starts at 1e21; 1e20 is written out in full. A double cannot hold UINT64_MAX
  // exactly, so its digits show that integers are not rounded through one.
  EXPECT_EQ(*Encode(made), "[0.1,1e+21,1e-7,123456789,-5,18446744073709551615,100,100000000000000000000]");

  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The valid 1 ahead of the bad number means text is appended before the failure, so this
    // checks that it is cut off again.
    std::string out = "keep";
    Error err = AppendValue(out, Value(Value::Array{Value(1), Value(bad)}));
    ASSERT_TRUE(err);
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(err.message().starts_with("json: unsupported value: ")) << err.message();
  }
  std::string sink;
  EXPECT_EQ(AppendValue(sink, Value(std::nan(""))).message(), "json: unsupported value: NaN");
}

TEST(EncodeTest, CompactKeepsTextAndEscapesHTML) {
  std::string out;
  ASSERT_FALSE(Compact(out, " { \"a\" : [ 1.50 , \"x y\\u0041<\\\"&\" ] ,\n\t\"b\\u003c\" : \"\xE2\x80\xA8\" } "));
  EXPECT_EQ(out, R"({"a":[1.50,"x y\u0041\u003c\"\u0026"],"b\u003c":"\u2028"})");

  out.clear();
  ASSERT_FALSE(Compact(out, "[\"<\"]", false));
  EXPECT_EQ(out, "[\"<\"]");

  out = "keep";
  Error err = Compact(out, "{\"a\":}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(out, "keep");
}

TEST(EncodeTest, Indent) {
  std::string out;
  // The comma and colon inside "x, y: z" must not cause breaks or spaces, and the first line gets
  // no prefix.
  ASSERT_FALSE(Indent(out, R"( {"a":[1,2],"b":{},"c":[],"d":{"e":"x, y: z"}} )", ">", "  "));
  EXPECT_EQ(out,
            "{\n"
            ">  \"a\": [\n"
            ">    1,\n"
            ">    2\n"
            ">  ],\n"
            ">  \"b\": {},\n"
            ">  \"c\": [],\n"
            ">  \"d\": {\n"
            ">    \"e\": \"x, y: z\"\n"
            ">  }\n"
            ">}");

  EncodeOptions pretty;
  pretty.indent = "\t";
  Result<std::string> r = Encode(Value(Value::Array{Value(1), Value("a")}), pretty);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[\n\t1,\n\t\"a\"\n]");

  out.clear();
  EXPECT_TRUE(Indent(out, "[1,", "", " "));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ferni::lib::json
