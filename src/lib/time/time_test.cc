/*
 * Pins down the behaviour of Time: its zero value, conversions to and from Unix counts, calendar
 * fields, arithmetic, local zones and JSON. Most tests build a fixed instant and compare its
 * formatted text, so the expected strings show fraction and offset as well as the fields. Equality
 * between two Time values ignores the zone, which is why offsets are checked separately. The test
 * of the local zone sets that zone first through a scoped object.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/time/layouts.h"
#include "lib/time/scoped_tz_for_test.h"
#include "lib/time/time.h"

namespace ferni::lib {
namespace {

const Location kUTC = Location::UTC();

TEST(Time, ZeroTimeIsTheFirstInstantOfYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Year(), 1);
  // From 1 January of year 1 to 1970 there are 719162 days, and 719162 * 86400 gives this count.
  EXPECT_EQ(zero.Unix(), -62'135'596'800);
  EXPECT_EQ(zero, Time::Date(1, 1, 1, 0, 0, 0, 0, kUTC));
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, UnixForms) {
  const Time t = Time::FromUnixMilli(1'709'647'629'123);
  EXPECT_EQ(t.Format(kRFC3339Nano), "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(t.Unix(), 1'709'647'629);
  EXPECT_EQ(t.UnixMilli(), 1'709'647'629'123);
  EXPECT_EQ(t.UnixMicro(), 1'709'647'629'123'000);
  EXPECT_EQ(t.UnixNano(), 1'709'647'629'123'000'000);
  EXPECT_DOUBLE_EQ(t.UnixSecondsFloat(), 1709647629.123);
  EXPECT_DOUBLE_EQ(t.UnixMilliFloat(), 1709647629123.0);
  EXPECT_EQ(Time::FromUnixMicro(t.UnixMicro()), t);
  EXPECT_EQ(Time::FromUnixNano(t.UnixNano()), t);
  EXPECT_EQ(Time::FromSystemClock(t.ToSystemClock()), t);

  // Before the epoch the fraction still counts forward from a whole second.
  const Time before = Time::FromUnixNano(-1);
  EXPECT_EQ(before.Format(kRFC3339Nano), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(before.Unix(), -1);
  // Counts round down, not toward zero: one nanosecond before 1970 is a tiny part of a
  // millisecond, yet lies in millisecond -1.
  EXPECT_EQ(before.UnixMilli(), -1);
  // A nanosecond argument outside one second is carried: 5 s minus 1.5 s is 3.5 s.
  EXPECT_EQ(Time::FromUnix(5, -1'500'000'000).Format(kRFC3339Nano), "1970-01-01T00:00:03.5Z");
}

TEST(Time, CalendarFields) {
  const Time t = Time::Date(2024, 12, 31, 23, 59, 58, 7, kUTC);
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Minute(), 59);
  EXPECT_EQ(t.Second(), 58);
  EXPECT_EQ(t.Nanosecond(), 7);
  EXPECT_EQ(t.Weekday(), 2);  // Tuesday
  // Days of the year count from 1, and 2024 is a leap year, so its last day is 366.
  EXPECT_EQ(t.YearDay(), 366);
  EXPECT_EQ(Time::FromUnix(0).Weekday(), 4);  // Thursday

  // The fields follow the zone.
  const Time east = t.In(Location::Fixed("", 3600));
  // One hour further east, 23:59:58 on 31 December reads 00:59:58 on 1 January.
  EXPECT_EQ(east.Year(), 2025);
  EXPECT_EQ(east.YearDay(), 1);
  EXPECT_EQ(east, t);
}

// A field past its range moves the next larger one. Month 13 of 2023 is January 2024, day 0 of
// March is the last day of February, and one nanosecond below midnight on 1 January falls back
// into 2023.
TEST(Time, DateCarriesFieldsOutOfRange) {
  const struct {
    Time got;
    std::string want;
  } cases[] = {
      {Time::Date(2023, 13, 1, 0, 0, 0, 0, kUTC), "2024-01-01T00:00:00Z"},
      {Time::Date(2024, 0, 1, 0, 0, 0, 0, kUTC), "2023-12-01T00:00:00Z"},
      {Time::Date(2024, 3, 0, 0, 0, 0, 0, kUTC), "2024-02-29T00:00:00Z"},
      {Time::Date(2024, 1, 1, 25, 0, 0, 0, kUTC), "2024-01-02T01:00:00Z"},
      {Time::Date(2024, 1, 1, 0, -1, 0, 0, kUTC), "2023-12-31T23:59:00Z"},
      {Time::Date(2024, 1, 1, 0, 0, 0, -1, kUTC), "2023-12-31T23:59:59.999999999Z"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 2'500'000'000, kUTC), "2024-01-01T00:00:02.5Z"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0, Location::Fixed("", -7 * 3600)), "2024-01-01T00:00:00-07:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Format(kRFC3339Nano), c.want);
  // The fields given to Date are wall time in the given zone, so midnight seven hours west of UTC
  // is 07:00 UTC.
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, 0, Location::Fixed("", -7 * 3600)).UTC().Format(kRFC3339),
            "2024-01-01T07:00:00Z");
}

TEST(Time, Arithmetic) {
  const Time t = Time::Date(2024, 10, 31, 12, 0, 0, 0, kUTC);
  // One month after 31 October would be 31 November, a day that does not exist, so it carries to 1
  // December.
  EXPECT_EQ(t.AddDate(0, 1, 0).Format(kDateOnly), "2024-12-01");
  EXPECT_EQ(t.AddDate(-1, 0, 1).Format(kDateOnly), "2023-11-01");
  EXPECT_EQ(t.Add(90 * kMinute).Format(kDateTime), "2024-10-31 13:30:00");
  EXPECT_EQ(t.Add(-kNanosecond).Format(kRFC3339Nano), "2024-10-31T11:59:59.999999999Z");
  EXPECT_EQ(t.Add(36 * kHour).Sub(t), 36 * kHour);
  EXPECT_TRUE(t.Before(t.Add(kNanosecond)));
  EXPECT_TRUE(t.Add(kNanosecond).After(t));

  // Differences beyond 292 years saturate.
  EXPECT_EQ(t.Sub(Time()), Duration::Max());
  EXPECT_EQ(Time().Sub(t), Duration::Min());

  EXPECT_EQ(t.Add(1500 * kMillisecond).Truncate(kSecond), t.Add(kSecond));
  EXPECT_EQ(t.Add(90 * kMinute).Truncate(kHour), t.Add(kHour));
  // Truncating goes to the earlier second even before 1970, so -1 ns becomes second -1, not 0.
  EXPECT_EQ(Time::FromUnixNano(-1).Truncate(kSecond), Time::FromUnix(-1));
}

TEST(Time, LocalZoneFollowsDaylightSaving) {
  // Has to be in place before Location::Local() is used, or the expected names and offsets would
  // depend on the machine.
  ScopedTZ tz(kCentralEuropeTZ);
  const Time winter = Time::Date(2024, 3, 5, 15, 7, 9, 0, Location::Local());
  EXPECT_EQ(winter.ZoneName(), "CET");
  EXPECT_EQ(winter.ZoneOffset(), 3600);
  EXPECT_EQ(winter.UTC().Format(kDateTime), "2024-03-05 14:07:09");
  EXPECT_EQ(winter.Format("2006-01-02T15:04:05.000Z0700"), "2024-03-05T15:07:09.000+0100");

  // AddDate keeps the wall clock at 15:07:09 and takes the offset in force in July.
  const Time summer = winter.AddDate(0, 4, 0);
  EXPECT_EQ(summer.Format("2006-01-02T15:04:05Z07:00 MST"), "2024-07-05T15:07:09+02:00 CEST");

  // Adding across the change moves the offset, not the instant arithmetic.
  const Time before_change = Time::Date(2024, 3, 31, 1, 30, 0, 0, Location::Local());
  // Clocks jump from 02:00 to 03:00 that night, so one hour after 01:30 CET reads 03:30 CEST.
  EXPECT_EQ(before_change.Add(kHour).Format("15:04 MST"), "03:30 CEST");

  EXPECT_EQ(Time::FromUnix(0).Local().Format(kRFC3339), "1970-01-01T01:00:00+01:00");
}

TEST(Time, JSONUsesRFC3339) {
  const Time t = Time::Date(2024, 3, 5, 14, 7, 9, 120'000'000, Location::Fixed("", 3600));
  std::string out;
  ASSERT_TRUE(t.MarshalJSON(out).ok());
  EXPECT_EQ(out, R"("2024-03-05T14:07:09.12+01:00")");

  Time back;
  ASSERT_TRUE(back.UnmarshalJSON(out).ok());
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.ZoneOffset(), 3600);

  out.clear();
  ASSERT_TRUE(Time().MarshalJSON(out).ok());
  EXPECT_EQ(out, R"("0001-01-01T00:00:00Z")");

  // Year 10000 needs five digits, while RFC 3339 has room for four, so encoding reports an error.
  Error too_late = Time::Date(10000, 1, 1, 0, 0, 0, 0, kUTC).MarshalJSON(out);
  EXPECT_EQ(too_late.message(), "Time.MarshalJSON: year outside of range [0,9999]");

  Time unchanged = t;
  // A JSON null succeeds and leaves the target as it was.
  EXPECT_TRUE(unchanged.UnmarshalJSON("null").ok());
  EXPECT_EQ(unchanged, t);
  EXPECT_EQ(unchanged.UnmarshalJSON("12").message(), "Time.UnmarshalJSON: input is not a JSON string");
  // The text ends where the layout expects the T, which is why the message quotes an empty
  // remainder.
  Error bad = unchanged.UnmarshalJSON(R"("2024-03-05")");
  EXPECT_EQ(bad.message(),
            R"(parsing time "2024-03-05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")");
  // After the failed calls the target holds the zero time, not the value it had before.
  EXPECT_TRUE(unchanged.IsZero());
}

}  // namespace
}  // namespace ferni::lib
