/*
 * Pins down how a Duration is printed, parsed, converted, rounded and carried through JSON.
 * Expected values sit mostly at the edges: zero, Min and Max, exact halves, and input that breaks
 * off early. The printing cases are also parsed back, so String and ParseDuration have to change
 * together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/time/duration.h"

namespace ferni::lib {
namespace {

TEST(Duration, StringUsesTheShortestUnits) {
  // Both branches of AppendTo are covered. Below one second one unit carries a fraction: 1100 ns
  // drops its two trailing zeros, writes 1 and a point, then the integer 1. Min works because its
  // magnitude is taken in unsigned arithmetic.
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(), "0s"},
      {kNanosecond, "1ns"},
      {Duration(1100), "1.1\u00B5s"},
      {2 * kMicrosecond, "2\u00B5s"},
      {Duration(2'200'000), "2.2ms"},
      {300 * kMillisecond, "300ms"},
      {1500 * kMillisecond, "1.5s"},
      {Duration(3'300'000'000), "3.3s"},
      {4 * kMinute + 5 * kSecond, "4m5s"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {5 * kHour + 6 * kMinute + 7001 * kMillisecond, "5h6m7.001s"},
      {8 * kMinute + kNanosecond, "8m0.000000001s"},
      {90 * kMinute, "1h30m0s"},
      {-(kMinute + 500 * kMillisecond), "-1m0.5s"},
      {-kNanosecond, "-1ns"},
      {Duration::Max(), "2562047h47m16.854775807s"},
      {Duration::Min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
    // The text reads back to the same span.
    Result<Duration> back = ParseDuration(c.want);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

TEST(Duration, ConvertsToUnits) {
  const Duration d = kHour + 30 * kMinute + 1500 * kMicrosecond;
  // The span is 5400 s and 1.5 ms; the odd half millisecond is cut off here but shows in the
  // microseconds below.
  EXPECT_EQ(d.Milliseconds(), 5'400'001);
  EXPECT_EQ(d.Microseconds(), 5'400'001'500);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5400.0015);
  EXPECT_DOUBLE_EQ((90 * kMinute).Hours(), 1.5);
  EXPECT_DOUBLE_EQ((90 * kSecond).Minutes(), 1.5);
  EXPECT_EQ((-1500 * kMicrosecond).Milliseconds(), -1);  // toward zero
}

TEST(Duration, RoundsAndTruncates) {
  const Duration d = kHour + 2 * kMinute + 3500 * kMillisecond;
  EXPECT_EQ(d.Truncate(kMinute), kHour + 2 * kMinute);
  // The remainder is exactly 500 ms, which is not less than half a second, so the value goes up
  // from 3.5 s to 4 s.
  EXPECT_EQ(d.Round(kSecond), kHour + 2 * kMinute + 4 * kSecond);
  EXPECT_EQ((-d).Round(kSecond), -(kHour + 2 * kMinute + 4 * kSecond));  // half away from zero
  // The remainder of 2m3.5s is under half an hour, so this one goes down.
  EXPECT_EQ(d.Round(kHour), kHour);
  EXPECT_EQ(d.Round(Duration()), d);
  // Max lies 47m16.85s past a whole hour, so it would round up. The sum wraps to a negative value,
  // and Round detects that by finding it not greater than the start.
  EXPECT_EQ(Duration::Max().Round(kHour), Duration::Max());  // saturates
  EXPECT_EQ(Duration::Min().Round(kHour), Duration::Min());
  EXPECT_EQ(Duration::Min().Abs(), Duration::Max());
  EXPECT_EQ((-kSecond).Abs(), kSecond);
}

TEST(Duration, ConvertsFromAndToChrono) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Duration::FromChrono(1500ms), 1500 * kMillisecond);
  EXPECT_EQ(Duration::FromChrono(std::chrono::duration<double>(0.25)), 250 * kMillisecond);
  // Ten million hours are 3.6e19 ns, beyond the int64 limit of about 9.2e18.
  EXPECT_EQ(Duration::FromChrono(std::chrono::hours(10'000'000)), Duration::Max());
  EXPECT_EQ(Duration::FromChrono(-std::chrono::hours(10'000'000)), Duration::Min());
  EXPECT_EQ((3 * kSecond).ToChrono(), 3s);
}

TEST(Duration, ArithmeticWrapsLikeMachineIntegers) {
  EXPECT_EQ(Duration::Max() + kNanosecond, Duration::Min());
  // Negating Min gives 2^63, which wraps back to Min; Abs is the call that saturates.
  EXPECT_EQ(-Duration::Min(), Duration::Min());
  EXPECT_EQ((7 * kSecond) / kSecond, 7);
  EXPECT_EQ((7 * kSecond) % (2 * kSecond), kSecond);
}

struct JSONCase {
  std::string raw;
  Duration want;
  std::string error;  // empty: success
};

TEST(Duration, UnmarshalJSONReadsTextOrNanoseconds) {
  // A quote at both ends selects the duration text; everything else goes to the integer decoder,
  // which trims white space first. A space before the opening quote therefore turns a valid text
  // into a refused JSON string. A lone quote is both first and last byte, so it is parsed as an
  // empty text.
  const JSONCase cases[] = {
      {R"("5m")", 5 * kMinute, ""},
      {"300000000000", 5 * kMinute, ""},
      {"-5", Duration(-5), ""},
      {" 42 ", Duration(42), ""},
      {R"("1.5d")", 36 * kHour, ""},
      {"null", Duration(), ""},
      {R"("")", Duration(), R"(time: invalid duration "")"},
      {R"(")", Duration(), R"(time: invalid duration "")"},
      {R"("abc")", Duration(), R"(time: invalid duration "abc")"},
      {R"(""5s"")", 5 * kSecond, ""},  // every quote at the ends goes
      {"1.5", Duration(), "json: cannot unmarshal number 1.5 into value of type int64"},
      {"1e3", Duration(), "json: cannot unmarshal number 1e3 into value of type int64"},
      {"9223372036854775808", Duration(),
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {"true", Duration(), "json: cannot unmarshal bool into value of type int64"},
      {"{}", Duration(), "json: cannot unmarshal object into value of type int64"},
      {"[1]", Duration(), "json: cannot unmarshal array into value of type int64"},
      {R"( "5s")", Duration(), "json: cannot unmarshal string into value of type int64"},
      {R"("5s)", Duration(), "unexpected end of JSON input"},
      {"5s", Duration(), "invalid character 's' after top-level value"},
      {"-", Duration(), "unexpected end of JSON input"},
      {"-x", Duration(), "invalid character 'x' in numeric literal"},
      {"1.x", Duration(), "invalid character 'x' after decimal point in numeric literal"},
      {"nul", Duration(), "unexpected end of JSON input"},
      {"nulx", Duration(), "invalid character 'x' in literal null (expecting 'l')"},
      {"x", Duration(), "invalid character 'x' looking for beginning of value"},
  };
  for (const JSONCase& c : cases) {
    Duration d = kHour;  // a failure still stores (zero)
    Error err = d.UnmarshalJSON(c.raw);
    // Messages are compared in full, so rewording one in the decoder or the parser fails here.
    EXPECT_EQ(err.ok() ? std::string() : err.message(), c.error) << c.raw;
    EXPECT_EQ(d, c.want) << c.raw;
  }
}

TEST(Duration, UnmarshalJSONOfNothingFailsAndKeepsTheValue) {
  Duration d = kHour;
  // Empty input returns before anything is stored, unlike the failures above, which reset the
  // value to zero.
  EXPECT_EQ(d.UnmarshalJSON("").message(), "unexpected end of JSON input");
  EXPECT_EQ(d, kHour);
}

TEST(Duration, MarshalJSONWritesNanoseconds) {
  std::string out;
  (5 * kMinute).MarshalJSON(out);
  // The comma between the two calls shows that MarshalJSON appends and does not clear the string.
  out.push_back(',');
  Duration::Min().MarshalJSON(out);
  EXPECT_EQ(out, "300000000000,-9223372036854775808");
  EXPECT_TRUE(Duration().IsEmptyJSON());
  EXPECT_FALSE(kNanosecond.IsEmptyJSON());
}

}  // namespace
}  // namespace ferni::lib
