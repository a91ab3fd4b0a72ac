/*
 * Checks duration parsing through tables of texts, each paired with the duration or the exact
 * error message it must give. ParseDuration first rewrites day terms into hours and then hands the
 * text to ParseDurationWithoutDays, so the tables cover both stages and the errors that show the
 * rewritten text. Separate tests cover the length limit and a direct call that skips the rewrite.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/time/duration.h"

namespace ferni::lib {
namespace {

// An accepted text with its duration, used by both the plain and the day tables.
struct Valid {
  std::string text;
  Duration want;
};

TEST(ParseDuration, AcceptsTheUnitSyntax) {
  // In the case with nineteen nines the parser keeps eighteen digits, since one more could pass
  // its 2^63 limit. The product is then cut, not rounded, which gives 999999999 ns. The bound
  // cases rely on 2^63 being a legal magnitude when a minus sign stands in front.
  const Valid cases[] = {
      {"0", Duration()},
      {"+0", Duration()},
      {"-0", Duration()},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"90s", 90 * kSecond},
      {"1h30m", 90 * kMinute},
      {"5.6s", 5 * kSecond + 600 * kMillisecond},
      {"1.s", kSecond},
      {".5s", 500 * kMillisecond},
      {"100.00100s", 100 * kSecond + kMillisecond},
      {"10ns", 10 * kNanosecond},
      {"11us", 11 * kMicrosecond},
      {"12\u00B5s", 12 * kMicrosecond},  // micro sign
      {"12\u03BCs", 12 * kMicrosecond},  // Greek mu
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6 * kNanosecond},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14425 * kMillisecond},
      // Fractions are exact, and digits past the last that fits are dropped.
      {"1.000000001s", Duration(1'000'000'001)},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", Duration(2'988'372'539'827)},
      {"0.9999999999999999999s", Duration(999'999'999)},
      {"1.5ns", kNanosecond},
      // The bounds.
      {"9223372036854775807ns", Duration::Max()},
      {"9223372036854775.807us", Duration::Max()},
      {"9223372036.854775807s", Duration::Max()},
      {"2562047h47m16.854775807s", Duration::Max()},
      {"-9223372036854775808ns", Duration::Min()},
      {"-2562047h47m16.854775808s", Duration::Min()},
  };
  for (const Valid& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    // ASSERT leaves the test at once, because the next line reads the value and a failed result
    // has none. The streamed text tells which row failed.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->Nanoseconds(), c.want.Nanoseconds()) << c.text;
  }
}

TEST(ParseDuration, ReadsDaysAsTwentyFourHours) {
  // "1d2d" becomes "24h2d" and then "24h48h". The scan resumes where the first "d" stood, here on
  // the 4, and meets the "h" before the second number, so that number starts afresh.
  const Valid cases[] = {
      {"1d", 24 * kHour},
      {"1.5d", 36 * kHour},
      {"2d12h", 60 * kHour},
      {"-1d", -24 * kHour},
      {"1d2d", 72 * kHour},
      {"10d1d", 264 * kHour},
      {"1d30m", 24 * kHour + 30 * kMinute},
      {".5d", 12 * kHour},
      {"0.0000d", Duration()},
  };
  for (const Valid& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->Nanoseconds(), c.want.Nanoseconds()) << c.text;
  }
}

// A refused text with the whole message expected for it.
struct Invalid {
  std::string text;
  std::string error;
};

TEST(ParseDuration, ReportsErrors) {
  // 9223372036854775808ns passes the magnitude checks, as 2^63 is allowed there, and is refused at
  // the end for lack of a minus sign. 3000000h fails earlier, since 2562047 is the most whole
  // hours that fit. In "1.5d2d" the rewrite gives "36h2d" and the scan resumes on the 2, past the
  // "h", so the number still seems to start at the 3.
  const Invalid cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"\u00B5s", R"(time: invalid duration "\xc2\xb5s")"},
      {"3\u00B5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"1s\"", R"(time: unknown unit "s\"" in duration "1s\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Day terms: the number before "d" must parse as a number.
      {"d", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"xd", R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {"1-2d", R"(strconv.ParseFloat: parsing "1-2": invalid syntax)"},
      // A second day term after one whose hour form is shorter takes in
      // the rewritten text before it.
      {"1.5d2d", R"(strconv.ParseFloat: parsing "36h2": invalid syntax)"},
      {"0.25d1d", R"(time: unknown unit "d" in duration "6h1d")"},
      // Errors after the day rewrite name the rewritten text.
      {"1dx", R"(time: unknown unit "hx" in duration "24hx")"},
  };
  for (const Invalid& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << got->String();
    // Messages are compared in full, so a change of wording or quoting in the parser has to be
    // made in this table too.
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(ParseDuration, LimitsTheLengthTo1024Bytes) {
  // Zeros, then a last number and its unit.
  const auto padded = [](size_t size, std::string_view tail) {
    // The tail overwrites the last zeros, which keeps the total length at size: size 5 with "1s"
    // gives "0001s". The tail must not be longer than size.
    std::string text(size, '0');
    text.replace(size - tail.size(), tail.size(), tail);
    return text;
  };
  // Leading zeros leave the parsed number at 0, so a thousand of them cannot overflow it and the
  // length is what is tested.
  Result<Duration> ok = ParseDuration(padded(1024, "1s"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, kSecond);

  // The limit applies to the text as given, before the day term is rewritten to "24h".
  Result<Duration> ok_days = ParseDuration(padded(1024, "1d"));
  ASSERT_TRUE(ok_days.ok()) << ok_days.error().message();
  EXPECT_EQ(*ok_days, 24 * kHour);

  // One byte more is refused before any parsing, though the text is otherwise well formed.
  Result<Duration> too_long = ParseDuration(padded(1025, "1s"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "parsing duration: input string too long");
}

TEST(ParseDuration, WithoutDaysRefusesTheDayUnit) {
  // Without the rewrite "d" reaches the unit table, which does not hold it, and the message quotes
  // the text as passed.
  Result<Duration> got = ParseDurationWithoutDays("1d");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), R"(time: unknown unit "d" in duration "1d")");
  EXPECT_EQ(*ParseDurationWithoutDays("1h30m"), 90 * kMinute);
}

}  // namespace
}  // namespace ferni::lib
