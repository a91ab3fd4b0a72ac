/*
 * Checks Time's text output against literal strings. The table tests run one fixed instant, built
 * anew by sample(), through many layouts, so an expected string can be worked out from that
 * instant alone. The later tests build their own times for what the sample cannot show: zero and
 * unnamed offsets, noon and midnight, and years outside four digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/time/layouts.h"
#include "lib/time/time.h"

namespace ferni::lib {
namespace {

// Offsets are in seconds east of UTC, so a zone west of it is negative.
const Location kPST = Location::Fixed("PST", -8 * 3600);

// Wednesday, 4 February 2009, 21:00:57.0123456 at -08:00.
Time sample() { return Time::Date(2009, 2, 4, 21, 0, 57, 12'345'600, kPST); }

struct FormatCase {
  std::string_view layout;
  std::string want;
};

TEST(TimeFormat, NamedLayouts) {
  const FormatCase cases[] = {
      {kANSIC, "Wed Feb  4 21:00:57 2009"},
      {kUnixDate, "Wed Feb  4 21:00:57 PST 2009"},
      {kRFC822, "04 Feb 09 21:00 PST"},
      {kRFC822Z, "04 Feb 09 21:00 -0800"},
      {kRFC850, "Wednesday, 04-Feb-09 21:00:57 PST"},
      {kRFC1123, "Wed, 04 Feb 2009 21:00:57 PST"},
      {kRFC1123Z, "Wed, 04 Feb 2009 21:00:57 -0800"},
      {kRFC3339, "2009-02-04T21:00:57-08:00"},
      {kRFC3339Nano, "2009-02-04T21:00:57.0123456-08:00"},
      {kKitchen, "9:00PM"},
      {kStamp, "Feb  4 21:00:57"},
      {kStampMilli, "Feb  4 21:00:57.012"},
      {kStampMicro, "Feb  4 21:00:57.012345"},
      {kStampNano, "Feb  4 21:00:57.012345600"},
      {kDateTime, "2009-02-04 21:00:57"},
      {kDateOnly, "2009-02-04"},
      {kTimeOnly, "21:00:57"},
  };
  // Streaming the layout into the failure message tells which row of the table broke.
  for (const FormatCase& c : cases) EXPECT_EQ(sample().Format(c.layout), c.want) << c.layout;
}

// The rows also cover near misses: "_3", "_6" and "___6" keep their underscores as plain text,
// while "_2" and "__2" are padded elements.
TEST(TimeFormat, LayoutElements) {
  const FormatCase cases[] = {
      {"3pm 3PM", "9pm 9PM"},
      {"06 01 02", "09 02 04"},
      // Month and day names followed by a lower-case letter are plain text.
      {"Hi Janet, the Month is January", "Hi Janet, the Month is February"},
      {"Jan  2 002 __2 2", "Feb  4 035  35 4"},
      {"2006 6 06 _6 __6 ___6", "2009 6 09 _6 __6 ___6"},
      {"Jan January 1 01 _1", "Feb February 2 02 _2"},
      {"2 02 _2 __2", "4 04  4  35"},
      {"Mon Monday", "Wed Wednesday"},
      {"15 3 03 _3", "21 9 09 _9"},
      {"4 04 _4", "0 00 _0"},
      {"5 05 _5", "57 57 _57"},
      {"_2006", "_2009"},
      {"-07 -0700 -07:00 -070000 -07:00:00", "-08 -0800 -08:00 -080000 -08:00:00"},
      {"Z07 Z0700 Z07:00 Z070000 Z07:00:00", "-08 -0800 -08:00 -080000 -08:00:00"},
      // Fractions: 0s keep their width, 9s drop trailing zeros, a comma
      // stays a comma.
      {"05.0 05.000 05.0000000 05.000000000", "57.0 57.012 57.0123456 57.012345600"},
      {"05.9 05.999 05.9999999 05.999999999", "57 57.012 57.0123456 57.0123456"},
      {"05,000 05,999999999", "57,012 57,0123456"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(sample().Format(c.layout), c.want) << c.layout;
}

TEST(TimeFormat, ZonesAndSpecialInstants) {
  const Time utc = Time::Date(2024, 3, 5, 14, 7, 9, 123'000'000, Location::UTC());
  // A zero offset becomes "Z" only in the layouts written with Z07; the "-0700" form below prints
  // "+0000" for the same time.
  EXPECT_EQ(utc.Format(kRFC3339), "2024-03-05T14:07:09Z");
  EXPECT_EQ(utc.Format(kRFC3339Nano), "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(utc.Format("2006-01-02T15:04:05.000Z0700"), "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(utc.Format("-0700 MST"), "+0000 UTC");
  EXPECT_EQ(utc.Format("2006/01/02 15:04:05.000"), "2024/03/05 14:07:09.123");
  EXPECT_EQ(utc.Format("02/Jan/2006:15:04:05 -0700"), "05/Mar/2024:14:07:09 +0000");

  // A zone without a name prints its offset for MST.
  const Time unnamed = utc.In(Location::Fixed("", 5 * 3600 + 30 * 60));
  EXPECT_EQ(unnamed.Format("15:04 MST Z07:00"), "19:37 +0530 +05:30");
  // The offset is -3645 seconds, one hour and 45 seconds west, which needs the forms with seconds
  // to show in full.
  const Time odd = utc.In(Location::Fixed("", -(3600 + 45)));
  EXPECT_EQ(odd.Format("-07:00:00 Z070000"), "-01:00:45 -010045");

  const Time noon = Time::Date(2024, 1, 1, 12, 0, 0, 0, Location::UTC());
  EXPECT_EQ(noon.Format("3:04PM"), "12:00PM");
  // Twelve hours before noon is midnight of the same day, hour 0, which a 12-hour clock shows as
  // 12.
  EXPECT_EQ(noon.Add(-12 * kHour).Format("03:04pm"), "12:00am");

  // A default-constructed Time is the start of year 1 in UTC, and its zero fraction leaves no
  // separator behind.
  EXPECT_EQ(Time().Format(kRFC3339Nano), "0001-01-01T00:00:00Z");
  // The long year counts its four digits without the minus sign, and the short year has no sign at
  // all.
  EXPECT_EQ(Time::Date(-5, 1, 1, 0, 0, 0, 0, Location::UTC()).Format("2006 06"), "-0005 05");
  EXPECT_EQ(Time::Date(12345, 1, 1, 0, 0, 0, 0, Location::UTC()).Format(kDateOnly), "12345-01-01");
}

// String trims trailing zeros of the fraction and, unlike kRFC3339, writes a zero offset as
// "+0000".
TEST(TimeFormat, StringShowsZoneOffsetAndName) {
  EXPECT_EQ(sample().String(), "2009-02-04 21:00:57.0123456 -0800 PST");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace ferni::lib
