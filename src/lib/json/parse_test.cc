/*
 * Pins down what callers of Parse and ParseFirst can rely on: exact error messages and offsets,
 * the two end-of-input errors, depth and size limits, string decoding and number ranges. Most
 * tests loop over a table of inputs and stream the input into the assertion, so a failure names
 * its row. An ASSERT on ok() comes before any use of the value or error, since only one of them is
 * there to read.
 */
#include "lib/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/json/syntax_error.h"

namespace ferni::lib::json {
namespace {

// The offset counts bytes up to and including the offending one, so a bad first byte gives 1. When
// input runs out, it is the length of the text.
struct BadDoc {
  std::string text;
  std::string message;
  int64_t offset;
};

TEST(ParseTest, SyntaxErrorsNameTheByteAndTheContext) {
  // In [1 2] the byte '2' is the fourth, so the offset is 4. Messages show a byte above 0x7F as
  // the code point of the same number: 0xEF appears as U+00EF, which is C3 AF in UTF-8. For bad
  // UTF-8 the offset is that of the byte that breaks the sequence, such as the x after E2 82.
  const BadDoc cases[] = {
      {R"({"a": })", "invalid character '}' looking for beginning of value", 7},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)", 8},
      {R"([1 2])", "invalid character '2' after array element", 4},
      {R"([1,])", "invalid character ']' looking for beginning of value", 4},
      {R"({,})", "invalid character ',' looking for beginning of object key string", 2},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)", 2},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)", 3},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)", 6},
      {"01", "invalid character '1' after top-level value", 2},
      {"[01]", "invalid character '1' after array element", 3},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1e+", "unexpected end of JSON input", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"+1", "invalid character '+' looking for beginning of value", 1},
      {".5", "invalid character '.' looking for beginning of value", 1},
      {"tru", "unexpected end of JSON input", 3},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 3},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 4},
      {"fals", "unexpected end of JSON input", 4},
      {"{} x", "invalid character 'x' after top-level value", 4},
      {"NaN", "invalid character 'N' looking for beginning of value", 1},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 1},
      {"\"\xFF\"", "invalid UTF-8 in string literal", 2},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string literal", 2},        // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string literal", 3},    // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string literal", 3},  // beyond U+10FFFF
      {"\"\xE2\x82x\"", "invalid UTF-8 in string literal", 4},
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
  };
  for (const BadDoc& c : cases) {
    Result<Value> r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(SyntaxErrorOffset(r.error()), c.offset) << c.text;
  }
}

// Separates "no value at all" from "a value cut short", so that a reader of a stream can stop
// normally on the first and report the second.
TEST(ParseTest, FirstValueReportsEndOfStream) {
  for (std::string text : {"", " \t\r\n "}) {
    Result<Value> r = ParseFirst(text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().sameAs(ErrEOF())) << r.error().message();
  }
  // Each text stops inside a value: an open container, string or escape, a partial literal, or a
  // number that still needs a digit.
  for (std::string text : {"{", R"({"a")", R"({"a":)", "[1,", "\"abc", "tr", "-", "1.", " [\"\\u12"}) {
    Result<Value> r = ParseFirst(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().sameAs(ErrUnexpectedEOF())) << text << ": " << r.error().message();
  }
}

TEST(ParseTest, FirstValueIgnoresWhatFollows) {
  // The first column is the input, the second the exact source of its first value. 01 gives 0
  // because a leading zero ends the number.
  const std::string cases[][2] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"123abc", "123"},
      {"01", "0"},
      {"[] []", "[]"},
      {"  \"x\"\"y\"", "\"x\""},
      {"true false", "true"},
  };
  for (const auto& c : cases) {
    size_t end = 0;
    Result<Value> r = ParseFirst(c[0], {}, &end);
    ASSERT_TRUE(r.ok()) << c[0] << ": " << r.error().message();
    EXPECT_EQ(r->sourceIn(c[0]), c[1]);
    // find gives where the value starts, so the expected end includes leading white space: for the
    // "x""y" row that is 2 + 3 = 5.
    EXPECT_EQ(c[0].substr(0, end), c[0].substr(0, c[0].find(c[1]) + c[1].size()));
  }
  // Errors inside the first value still count.
  Result<Value> r = ParseFirst("[1, }");
  // The bad byte comes while the array is still open, so it belongs to the first value and cannot
  // be ignored as trailing data.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid character '}' looking for beginning of value");
}

TEST(ParseTest, NestingDepthIsBounded) {
  // nested(2) is [[]], so the argument equals the number of open arrays at the deepest point.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(kDefaultMaxDepth)).ok());
  Result<Value> r = Parse(nested(kDefaultMaxDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid character '[' exceeded max depth");
  // The input starts with brackets only, so the first one over the limit is byte limit + 1.
  EXPECT_EQ(SyntaxErrorOffset(r.error()), kDefaultMaxDepth + 1);

  ParseOptions shallow;
  // Objects and arrays share one count: {"a":[1]} is two deep, {"a":[{}]} three.
  shallow.max_depth = 2;
  EXPECT_TRUE(Parse(R"({"a":[1]})", shallow).ok());
  EXPECT_FALSE(Parse(R"({"a":[{}]})", shallow).ok());

  // A hostile depth far beyond the limit fails fast without recursion.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).ok());
}

TEST(ParseTest, SizeLimit) {
  ParseOptions small;
  small.max_size = 8;
  // This text has 7 bytes against a limit of 8; the next one has 9.
  EXPECT_TRUE(Parse("[1,2,3]", small).ok());
  Result<Value> r = Parse("[1,2,3,4]", small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: input exceeds the limit of 8 bytes");
  // The first value may be followed by anything; only the value counts.
  EXPECT_TRUE(ParseFirst("[1,2,3] and more", small).ok());
  // The first 8 bytes, [1,2,3,4, leave the array open, so the value itself exceeds the limit.
  EXPECT_FALSE(ParseFirst("[1,2,3,4,5]", small).ok());
}

// The document is an object, so no proper prefix of it is complete. Every cut must therefore read
// as missing input and never as a bad byte, even in the middle of a UTF-8 sequence or an escape.
TEST(ParseTest, TruncatedDocumentFailsCleanlyAtEveryByte) {
  // Mixes raw UTF-8, a surrogate pair, simple escapes, an exponent, a 20-digit number and all
  // three literals, so that the cuts fall inside each kind of token.
  const std::string doc =
      "{\"name\": \"caf\xC3\xA9 \\u00e9\\ud83d\\ude00\", \"n\": [-1.5e+3, 0, 12345678901234567890],"
      " \"nested\": {\"t\": true, \"f\": false, \"z\": null}, \"esc\": \"a\\\"b\\\\c\\/\\n\"}";
  ASSERT_TRUE(Parse(doc).ok());
  for (size_t n = 0; n < doc.size(); ++n) {
    std::string prefix = doc.substr(0, n);
    Result<Value> whole = Parse(prefix);
    ASSERT_FALSE(whole.ok()) << n;
    EXPECT_EQ(whole.error().message(), "unexpected end of JSON input") << n;
    EXPECT_EQ(SyntaxErrorOffset(whole.error()), static_cast<int64_t>(n));
    Result<Value> first = ParseFirst(prefix);
    ASSERT_FALSE(first.ok()) << n;
    // Parse has one message for both cases, while ParseFirst treats the empty prefix as a plain
    // end of stream.
    EXPECT_TRUE(first.error().sameAs(n == 0 ? ErrEOF() : ErrUnexpectedEOF())) << n;
  }
}

TEST(ParseTest, StringsDecodeEscapesAndSurrogates) {
  // An unpaired surrogate becomes U+FFFD, the bytes EF BF BD. A valid pair is combined: D83D and
  // DE00 give 10000 + 3D * 400 + 200 = 1F600 in hex. In the row with two high surrogates only the
  // first is replaced, as the second still pairs up. The literal before "A" is split because A
  // would otherwise be read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},                   // lone high surrogate
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                 // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},         // high surrogate, then a plain escape
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xF0\x9F\x98\x80\x7F\"", "\xF0\x9F\x98\x80\x7F"},
  };
  for (const auto& [text, want] : cases) {
    Result<Value> r = Parse(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r->string(), want) << text;
  }
}

// Range is checked when a number is converted, not when it is parsed, so valid text of any size is
// accepted and the conversion returns an empty optional.
TEST(ParseTest, HugeNumbersKeepTheirText) {
  Result<Value> r = Parse("[1e400, -1e400, 1e-400, 123456789012345678901234567890]");
  ASSERT_TRUE(r.ok());
  const Value::Array& a = r->array();
  EXPECT_EQ(a[0].number().text(), "1e400");
  EXPECT_FALSE(a[0].number().toDouble());
  EXPECT_FALSE(a[1].number().toDouble());
  EXPECT_EQ(a[2].number().toDouble(), 0.0);  // underflow is just zero
  EXPECT_FALSE(a[3].number().toInt64());
  EXPECT_FALSE(a[3].number().toUint64());
  EXPECT_DOUBLE_EQ(*a[3].number().toDouble(), 1.2345678901234568e29);

  // Decoding as a dynamic map cannot represent them.
  ParseOptions dyn;
  dyn.numbers_as_double = true;
  Result<Value> d = Parse(R"({"a":1e400})", dyn);
  // The text is valid JSON, so this error comes from building the value and not from the syntax
  // scan.
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "json: cannot unmarshal number 1e400 into value of type float64");
}

TEST(ParseTest, IntegerForms) {
  Result<Value> r = Parse("[9223372036854775807, -9223372036854775808, 18446744073709551615, -0, 1.0, 2e3]");
  ASSERT_TRUE(r.ok());
  const Value::Array& a = r->array();
  EXPECT_EQ(a[0].number().toInt64(), INT64_MAX);
  EXPECT_EQ(a[1].number().toInt64(), INT64_MIN);
  EXPECT_FALSE(a[1].number().toUint64());
  EXPECT_EQ(a[2].number().toUint64(), UINT64_MAX);
  // 2^64 - 1 fits only the unsigned type and the negative minimum only the signed one, so each
  // conversion needs its own range check.
  EXPECT_FALSE(a[2].number().toInt64());
  EXPECT_EQ(a[3].number().toInt64(), 0);
  // The integer form of -0 loses the sign but the double keeps it; signbit is needed because -0.0
  // == 0.0 is true.
  EXPECT_TRUE(std::signbit(*a[3].number().toDouble()));
  EXPECT_EQ(a[4].number().toInt64(), 1);  // an integer value, whatever the notation
  EXPECT_EQ(a[5].number().toInt64(), 2000);
}

}  // namespace
}  // namespace ferni::lib::json
