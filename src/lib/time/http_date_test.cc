/*
 * Tests reading and writing of HTTP dates. Parsing is checked on one instant in its three
 * spellings and on the error left when none fits. Formatting is checked on fixed texts, then
 * against the general layout engine, which serves as the reference for the hand-written date
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/time/http_date.h"
#include "lib/time/layouts.h"

namespace ferni::lib {
namespace {

TEST(HTTPDate, ReadsTheThreeForms) {
  const Time want = Time::Date(1994, 11, 6, 8, 49, 37, 0, Location::UTC());
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    Result<Time> got = ParseHTTPDate(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(got->ZoneOffset(), 0) << text;
  }
}

TEST(HTTPDate, ReportsTheLastFormsError) {
  // Each form is tried in turn, so the message names the asctime layout, the last one.
  Result<Time> got = ParseHTTPDate("yesterday");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            R"(parsing time "yesterday" as "Mon Jan _2 15:04:05 2006": cannot parse "yesterday" as "Mon")");
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").ok());
}

TEST(HTTPDate, FormatsInUTC) {
  // Two hours are taken off for UTC, and the 999 ms are dropped, not rounded up to :38.
  const Time t = Time::Date(1994, 11, 6, 10, 49, 37, 999'000'000, Location::Fixed("CEST", 2 * 3600));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  std::string out = "Date: ";
  AppendHTTPDate(out, Time::FromUnix(0));
  EXPECT_EQ(out, "Date: Thu, 01 Jan 1970 00:00:00 GMT");
}

// The direct writer agrees with the layout engine, before 1970, across leap
// days and at the ends of the years it writes itself.
TEST(HTTPDate, DirectFormatMatchesTheLayout) {
  // Second -1 has a negative remainder that must borrow a day. Years 10000 and 0 fall outside the
  // direct range and take the fallback.
  std::vector<Time> times = {Time::FromUnix(0), Time::FromUnix(-1), Time::FromUnix(-1, 500'000'000),
                             Time::Date(2000, 2, 29, 23, 59, 59, 0, Location::UTC()),
                             Time::Date(1900, 3, 1, 0, 0, 0, 0, Location::UTC()),
                             Time::Date(1, 1, 1, 0, 0, 0, 0, Location::UTC()),
                             Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999, Location::UTC()),
                             Time::Date(10000, 1, 1, 0, 0, 0, 0, Location::UTC()),
                             Time::Date(0, 6, 1, 12, 0, 0, 0, Location::UTC())};
  // A fixed seed makes each run test the same times; it must not be zero, since these shifts would
  // then yield only zeros.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Spans -80e9 to just under 320e9 seconds, past both ends of the direct range.
    const int64_t secs = static_cast<int64_t>(x % 400'000'000'000ULL) - 80'000'000'000LL;
    times.push_back(Time::FromUnix(secs, static_cast<int64_t>(x % 1'000'000'000)));
  }
  for (const Time& t : times) {
    std::string want;
    t.UTC().AppendFormat(want, kHTTPDate);
    ASSERT_EQ(FormatHTTPDate(t), want) << t.Unix();
  }
}

}  // namespace
}  // namespace ferni::lib
