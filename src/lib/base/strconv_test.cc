/*
 * Pins down number parsing, float formatting and quoting by exact results and exact message texts,
 * mostly in tables of input and expected output. A changed error wording therefore fails here as
 * surely as a wrong value. Some expected texts are built with Quote, so a fault in quoting can
 * show up in the ParseFloat cases too. The last test exercises the UTF-8 helpers that quoting
 * rests on.
 */
#include "lib/base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/base/utf8.h"

namespace ferni::lib {
namespace {

// The rows sit on both sides of each limit: 8 bits take -128 but not 128, and the same step is
// tested at 64 bits. For rows with err set, want is not looked at.
TEST(ParseInt, Table) {
  struct Case {
    std::string_view in;
    int base, bits;
    int64_t want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"42", 10, 64, 42, nullptr},
      {"-42", 10, 64, -42, nullptr},
      {"+7", 10, 64, 7, nullptr},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-128", 10, 8, -128, nullptr},
      {"0x1F", 0, 64, 31, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 10, 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err) {
      EXPECT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_TRUE(Is(ParseInt("x").error(), ErrSyntax()));
  EXPECT_TRUE(Is(ParseInt("99999999999999999999").error(), ErrRange()));
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  // ParseUint has no sign handling, so '-' fails as a character without a digit value.
  EXPECT_FALSE(ParseUint("-1"));
}

TEST(ParseFloat, Table) {
  EXPECT_EQ(ParseFloat("1.5").value(), 1.5);
  EXPECT_EQ(ParseFloat("-2e3").value(), -2000);
  EXPECT_EQ(ParseFloat(".5").value(), 0.5);
  EXPECT_EQ(ParseFloat("+1").value(), 1);
  // A hexadecimal float scales by a power of two: 1 * 2^-2 is 0.25.
  EXPECT_EQ(ParseFloat("0x1p-2").value(), 0.25);
  EXPECT_TRUE(std::isinf(ParseFloat("inf").value()));
  EXPECT_TRUE(std::isinf(ParseFloat("-Infinity").value()));
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_EQ(ParseFloat("1e-400").value(), 0);  // underflow is not an error
  EXPECT_EQ(ParseFloat("0.1").value(), 0.1);
  // These fail at different checks: "1e" stops before the end, "--1" has a second sign, "0x1"
  // lacks its exponent and "1_0" has an underscore in a decimal number.
  for (std::string_view bad : {"", "d", "1.5x", "1e", "--1", " 1", "0x1", "1_0"}) {
    auto r = ParseFloat(bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax");
  }
  auto big = ParseFloat("1e400");
  EXPECT_FALSE(big);
  EXPECT_EQ(big.error().message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

// 1234.5678 with 'g' and precision 3 has exponent 3, which reaches the precision and forces
// exponent form, while 100 has exponent 2 and stays plain.
TEST(FormatFloat, ShortestAndFixed) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {36, 'f', -1, "36"},       {1.5, 'f', -1, "1.5"},         {0.1, 'f', -1, "0.1"},
      {1e21, 'f', -1, "1000000000000000000000"},                {123.456, 'e', -1, "1.23456e+02"},
      {0, 'e', -1, "0e+00"},     {1e6, 'g', -1, "1e+06"},       {100000, 'g', -1, "100000"},
      {0.0001, 'g', -1, "0.0001"}, {0.00001, 'g', -1, "1e-05"}, {2.5, 'f', 0, "2"},
      {1234.5678, 'g', 3, "1.23e+03"}, {100, 'g', 3, "100"},    {-0.0, 'f', -1, "-0"},
      {1.0 / 3, 'f', 3, "0.333"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << c.fmt << c.prec;
}

// The last row is 2^53 + 1, which a double cannot hold; the literal itself rounds to 2^53, so the
// text ends in 2.
TEST(AppendJSONFloat, SwitchesToExponentOutsideRange) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1, "1"},          {1.5, "1.5"},     {1e20, "100000000000000000000"}, {1e21, "1e+21"},
               {0.000001, "0.000001"}, {1e-7, "1e-7"}, {-1.25e-10, "-1.25e-10"}, {9007199254740993.0, "9007199254740992"}};
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  // The explicit length is needed because the literal begins with a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), "\"\\x00\\x7f\"");
  EXPECT_EQ(Quote("héllo ☺"), "\"héllo ☺\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\u00a0\u200b\ufeff"), "\"\\u00a0\\u200b\\ufeff\"");
  EXPECT_EQ(Quote("\U000F0000"), "\"\\U000f0000\"");
  EXPECT_EQ(QuoteToASCII("é☺"), "\"\\u00e9\\u263a\"");
}

// The byte \xff is not valid UTF-8 but still survives the round trip, since Quote writes it as an
// escape that Unquote turns back into one byte.
TEST(Unquote, RoundTripsAndRejects) {
  for (std::string_view s : {"", "plain", "tab\there", "é☺", "\xff", "\x01"}) {
    auto r = Unquote(Quote(s));
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, s);
  }
  EXPECT_EQ(Unquote("`raw\\n`").value(), "raw\\n");
  EXPECT_EQ(Unquote("'x'").value(), "x");
  EXPECT_EQ(Unquote("\"\\101\\u00e9\"").value(), "Aé");
  for (std::string_view bad : {"\"", "\"abc", "'ab'", "\"\\q\"", "\"a\"b\"", "x", "\"\\ud800\""})
    EXPECT_FALSE(Unquote(bad)) << bad;
}

TEST(UTF8, DecodeRejectsMalformed) {
  EXPECT_TRUE(ValidUTF8("héllo ☺ \U0001F600"));
  // In order: an overlong NUL, an encoded surrogate, a value above U+10FFFF, a sequence cut short,
  // a lone continuation byte and a byte UTF-8 doesn't use.
  for (std::string_view bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"})
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  EXPECT_EQ(RuneCount("hé☺"), 3u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  std::string out;
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace ferni::lib
