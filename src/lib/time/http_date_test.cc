#include <gtest/gtest.h>

#include <string>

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
  Result<Time> got = ParseHTTPDate("yesterday");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            R"(parsing time "yesterday" as "Mon Jan _2 15:04:05 2006": cannot parse "yesterday" as "Mon")");
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").ok());
}

TEST(HTTPDate, FormatsInUTC) {
  const Time t = Time::Date(1994, 11, 6, 10, 49, 37, 999'000'000, Location::Fixed("CEST", 2 * 3600));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  std::string out = "Date: ";
  AppendHTTPDate(out, Time::FromUnix(0));
  EXPECT_EQ(out, "Date: Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace ferni::lib
