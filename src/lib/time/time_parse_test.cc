/*
 * Checks that Time::Parse and Time::ParseInLocation turn text into the right instant and zone, and
 * that bad text gives the exact error message. Results are mostly compared by formatting them
 * again, so these tests rely on Format being right. Because parsing consults the process's local
 * zone, each test runs under a ScopedTZ: the fixture sets UTC, and the one test outside it sets a
 * Central European zone itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/time/layouts.h"
#include "lib/time/scoped_tz_for_test.h"
#include "lib/time/time.h"

namespace ferni::lib {
namespace {

// Parsing looks zone names and offsets up in the local zone: pin it.
class TimeParse : public ::testing::Test {
 protected:
  // As a fixture member it is built before each test body and destroyed after it, so the setting
  // covers the whole test.
  ScopedTZ tz_{"UTC0"};
};

struct ParseCase {
  std::string_view layout;
  std::string value;
  // Since the offset is part of this text, a result with the right instant but the wrong zone
  // still fails.
  std::string want;  // the result in kRFC3339Nano, in its own zone
};

TEST_F(TimeParse, ReadsLayouts) {
  // Fields the layout lacks default to year 0, month 1, day 1 and midnight, hence "0000-01-01" for
  // the time-only rows. Day 060 of leap year 2012 is 31 + 29, so 29 February, and day 035 is 35 -
  // 31 = 4 February. The offset -08:00:30 is kept as -28830 seconds, but kRFC3339Nano prints no
  // offset seconds and shows "-08:00". A tenth fraction digit is dropped, not rounded.
  const ParseCase cases[] = {
      {kANSIC, "Thu Feb  4 21:00:57 2010", "2010-02-04T21:00:57Z"},
      {kRFC1123Z, "Thu, 04 Feb 2010 21:00:57 -0800", "2010-02-04T21:00:57-08:00"},
      {kRFC822Z, "04 Feb 10 21:00 -0800", "2010-02-04T21:00:00-08:00"},
      {kRFC3339, "2010-02-04T21:00:57-08:00", "2010-02-04T21:00:57-08:00"},
      {kRFC3339, "2010-02-04T21:00:57Z", "2010-02-04T21:00:57Z"},
      {kRFC3339, "2010-02-04T21:00:57.012345678-08:00", "2010-02-04T21:00:57.012345678-08:00"},
      {kRFC3339Nano, "2010-02-04T21:00:57Z", "2010-02-04T21:00:57Z"},
      {kRFC3339Nano, "2010-02-04T21:00:57.0123456789Z", "2010-02-04T21:00:57.012345678Z"},
      {"2006-01-02 15:04:05-07", "2010-02-04 21:00:57-08", "2010-02-04T21:00:57-08:00"},
      {"2006-01-02T15:04:05-07:00:00", "2010-02-04T21:00:57-08:00:30", "2010-02-04T21:00:57-08:00"},
      {kDateTime, "2010-02-04 21:00:57", "2010-02-04T21:00:57Z"},
      {kDateOnly, "2012-02-29", "2012-02-29T00:00:00Z"},
      {kTimeOnly, "21:00:57", "0000-01-01T21:00:57Z"},
      {kKitchen, "9:00PM", "0000-01-01T21:00:00Z"},
      {kKitchen, "12:30AM", "0000-01-01T00:30:00Z"},
      {kKitchen, "12:30PM", "0000-01-01T12:30:00Z"},
      // A fraction in the text is read even when the layout has none.
      {kANSIC, "Thu Feb  4 21:00:57.012 2010", "2010-02-04T21:00:57.012Z"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 21:00:57.012 2010", "2010-02-04T21:00:57.012Z"},
      {"2006-01-02 15:04:05,000", "2010-02-04 21:00:57,123", "2010-02-04T21:00:57.123Z"},
      // Runs of spaces match one another; names ignore case.
      {kANSIC, "Thu      Feb     4     21:00:57     2010", "2010-02-04T21:00:57Z"},
      {kANSIC, "THU FEB 4 21:00:57 2010", "2010-02-04T21:00:57Z"},
      {"January 2, 2006", "february 4, 2010", "2010-02-04T00:00:00Z"},
      // Two-digit years: 69 and later are 19xx.
      {"02-01-06", "04-02-69", "1969-02-04T00:00:00Z"},
      {"02-01-06", "04-02-68", "2068-02-04T00:00:00Z"},
      // Day of the year.
      {"2006-002", "2012-060", "2012-02-29T00:00:00Z"},
      {"2006-002", "2010-035", "2010-02-04T00:00:00Z"},
      {"2006-__2", "2010- 35", "2010-02-04T00:00:00Z"},
      {"2006-01-02 002", "2010-02-04 035", "2010-02-04T00:00:00Z"},
  };
  for (const ParseCase& c : cases) {
    Result<Time> t = Time::Parse(c.layout, c.value);
    // A fatal assertion is needed here because the next line dereferences the result.
    ASSERT_TRUE(t.ok()) << c.layout << " / " << c.value << ": " << t.error().message();
    EXPECT_EQ(t->Format(kRFC3339Nano), c.want) << c.layout << " / " << c.value;
  }
}

// Texts are compared rather than instants because most layouts lose something: kKitchen has no
// date, and kUnixDate keeps the name PST but not its offset. Formatting the parsed value again
// must still give the same text.
TEST_F(TimeParse, NamedLayoutsRoundTrip) {
  const Time t = Time::Date(2010, 2, 4, 21, 0, 57, 12'345'678, Location::Fixed("PST", -8 * 3600));
  for (std::string_view layout : {kANSIC, kUnixDate, kRFC822, kRFC822Z, kRFC850, kRFC1123, kRFC1123Z, kRFC3339,
                                  kRFC3339Nano, kKitchen, kStamp, kStampMilli, kStampMicro, kStampNano, kDateTime,
                                  kDateOnly, kTimeOnly}) {
    const std::string text = t.Format(layout);
    Result<Time> back = Time::Parse(layout, text);
    ASSERT_TRUE(back.ok()) << layout << ": " << back.error().message();
    EXPECT_EQ(back->Format(layout), text) << layout;
  }
  // This layout carries the full date, nanoseconds and offset, so here the instant itself must
  // survive. The parsed zone has no name while t's is PST, so the equality has to hold in spite of
  // that.
  Result<Time> nano = Time::Parse(kRFC3339Nano, t.Format(kRFC3339Nano));
  ASSERT_TRUE(nano.ok());
  EXPECT_EQ(*nano, t);
}

TEST_F(TimeParse, ZoneNamesAndOffsets) {
  // An unknown abbreviation gets a zone of that name with offset 0.
  Result<Time> pst = Time::Parse(kUnixDate, "Thu Feb  4 21:00:57 PST 2010");
  ASSERT_TRUE(pst.ok());
  EXPECT_EQ(pst->ZoneName(), "PST");
  // The clock reading is kept and taken as if at UTC, so this is not the instant a reader of "PST"
  // would expect.
  EXPECT_EQ(pst->ZoneOffset(), 0);
  EXPECT_EQ(pst->Format(kUnixDate), "Thu Feb  4 21:00:57 PST 2010");

  // The signed hours belong to the zone name, and this is the one kind of unknown name that yields
  // an offset: 3 * 3600 seconds.
  Result<Time> gmt = Time::Parse("15:04 MST", "10:00 GMT+3");
  ASSERT_TRUE(gmt.ok());
  EXPECT_EQ(gmt->ZoneName(), "GMT+3");
  EXPECT_EQ(gmt->Format("15:04 -07:00"), "10:00 +03:00");

  Result<Time> utc = Time::Parse(kRFC1123, "Thu, 04 Feb 2010 21:00:57 UTC");
  ASSERT_TRUE(utc.ok());
  EXPECT_EQ(utc->ZoneName(), "UTC");

  // An offset the local zone does not have gives a zone without a name.
  Result<Time> offset = Time::Parse(kRFC3339, "2010-02-04T21:00:57+05:30");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(offset->ZoneName(), "");
  // With no name to print, the MST element falls back to the offset in its "-0700" form.
  EXPECT_EQ(offset->Format("MST"), "+0530");
  // 21:00:57 at +05:30 is five and a half hours earlier in UTC, 15:30:57.
  EXPECT_EQ(offset->Unix(), Time::Date(2010, 2, 4, 15, 30, 57, 0, Location::UTC()).Unix());
}

// This stays outside the fixture so that only its own zone setting is in force.
TEST(TimeParseLocal, UsesTheLocalZoneForMatchingOffsetsAndNames) {
  ScopedTZ tz(kCentralEuropeTZ);
  // The local zone is at +01:00 at this instant, so the result takes that zone and its name
  // instead of a nameless fixed one.
  Result<Time> winter = Time::Parse(kRFC3339, "2024-01-15T10:00:00+01:00");
  ASSERT_TRUE(winter.ok());
  EXPECT_EQ(winter->ZoneName(), "CET");

  // A summer abbreviation in winter still gives its own offset.
  Result<Time> named = Time::Parse(kRFC1123, "Mon, 15 Jan 2024 10:00:00 CEST");
  ASSERT_TRUE(named.ok());
  // In January the local zone is called CET, so the name is found by the probe half a year away,
  // which gives +02:00. Thus 10:00 CEST is 08:00 UTC, and the local zone shows that as 09:00 at
  // +01:00.
  EXPECT_EQ(named->Format(kRFC3339), "2024-01-15T09:00:00+01:00");

  // The layout has no zone element, so the reading is taken in the location passed in, which is on
  // summer time in July.
  Result<Time> in_local = Time::ParseInLocation(kDateTime, "2024-07-01 12:00:00", Location::Local());
  ASSERT_TRUE(in_local.ok());
  EXPECT_EQ(in_local->Format("2006-01-02T15:04:05Z07:00 MST"), "2024-07-01T12:00:00+02:00 CEST");

  // Parse reads the same text as UTC even though the local zone is set otherwise; the local zone
  // only helps to resolve a zone written in the text.
  Result<Time> in_utc = Time::Parse(kDateTime, "2024-07-01 12:00:00");
  ASSERT_TRUE(in_utc.ok());
  EXPECT_EQ(in_utc->Format(kRFC3339), "2024-07-01T12:00:00Z");
}

struct ErrorCase {
  std::string_view layout;
  std::string value;
  std::string error;
};

// Messages come in two shapes. Text that does not fit an element quotes the value, the layout, the
// rest of the value from where that element began, and the element. Text that fits but holds an
// impossible number quotes only the value and names the problem.
TEST_F(TimeParse, ReportsErrors) {
  // Some rows sit right at a limit: 2010 is not a leap year, so day 366 is one too many, and ".01"
  // is one digit short of ".000". "+2500" is refused because hours may go up to 24. Day 035 is 4
  // February, so it contradicts both 5 February and March.
  const ErrorCase cases[] = {
      {kDateOnly, "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {kDateOnly, "2010/02/04", R"(parsing time "2010/02/04" as "2006-01-02": cannot parse "/02/04" as "-")"},
      {kRFC3339, "2010-02-04T21:00:57",
       R"(parsing time "2010-02-04T21:00:57" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {kDateOnly, "2010-02-30", R"(parsing time "2010-02-30": day out of range)"},
      {kDateOnly, "2011-02-29", R"(parsing time "2011-02-29": day out of range)"},
      {kDateOnly, "2010-13-01", R"(parsing time "2010-13-01": month out of range)"},
      {kDateOnly, "2010-02-04x", R"(parsing time "2010-02-04x": extra text: "x")"},
      {kTimeOnly, "25:00:00", R"(parsing time "25:00:00": hour out of range)"},
      {kTimeOnly, "12:60:00", R"(parsing time "12:60:00": minute out of range)"},
      {kTimeOnly, "12:00:60", R"(parsing time "12:00:60": second out of range)"},
      {kStampMilli, "Feb  4 21:00:57.01",
       R"(parsing time "Feb  4 21:00:57.01" as "Jan _2 15:04:05.000": cannot parse ".01" as ".000")"},
      {kANSIC, "Thx Feb  4 21:00:57 2010",
       R"(parsing time "Thx Feb  4 21:00:57 2010" as "Mon Jan _2 15:04:05 2006": cannot parse "Thx Feb  4 21:00:57 2010" as "Mon")"},
      {kRFC1123Z, "Thu, 04 Feb 2010 21:00:57 -08x0",
       R"(parsing time "Thu, 04 Feb 2010 21:00:57 -08x0" as "Mon, 02 Jan 2006 15:04:05 -0700": cannot parse "-08x0" as "-0700")"},
      {"-0700", "+2500", R"(parsing time "+2500": time zone offset hour out of range)"},
      {"MST", "Xy", R"(parsing time "Xy" as "MST": cannot parse "Xy" as "MST")"},
      {"2006-002", "2010-366", R"(parsing time "2010-366": day-of-year out of range)"},
      {"2006-01-02 002", "2010-02-05 035", R"(parsing time "2010-02-05 035": day-of-year does not match day)"},
      {"2006-01 002", "2010-03 035", R"(parsing time "2010-03 035": day-of-year does not match month)"},
      // Bytes outside printable ASCII are shown escaped.
      {kDateOnly, "2010-02-0\u00B5",
       R"(parsing time "2010-02-0\xc2\xb5" as "2006-01-02": cannot parse "0\xc2\xb5" as "02")"},
  };
  for (const ErrorCase& c : cases) {
    Result<Time> t = Time::Parse(c.layout, c.value);
    // If parsing succeeds by mistake, the message shows the time it produced.
    ASSERT_FALSE(t.ok()) << c.layout << " / " << c.value << " gave " << t->String();
    // The whole message is compared, so any change of wording or quoting in the parser has to be
    // made here as well.
    EXPECT_EQ(t.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ferni::lib
