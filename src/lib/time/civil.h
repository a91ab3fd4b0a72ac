// Proleptic Gregorian calendar arithmetic on day counts relative to
// 1970-01-01, valid far beyond any year a time value can hold.
#pragma once

#include <cstdint>

namespace ferni::lib::time_internal {

inline constexpr int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
inline constexpr int64_t kYear1ToUnix = 62'135'596'800;

// Floor division and the matching non-negative remainder.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// With a positive b the result lies in 0 to b-1: FloorMod(-1, 7) is 6, where the % operator gives
// -1.
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Counts years from March, so that a leap day falls at the end of its year, and groups them into
// 400-year eras of 146,097 days. For 1970-01-01 the year becomes 1969, giving era 4, yoe 369, doy
// 306 and doe 135,080; the sum is 719,468, and subtracting that gives day 0.
constexpr int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;                                   // [0, 399]
  const int64_t mp = (month + 9) % 12;                                    // March = 0
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;                       // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;              // [0, 146096]
  return era * 146'097 + doe - 719'468;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Undoes DaysFromCivil step by step, for days before 1970 as well.
constexpr CivilDate CivilFromDays(int64_t days) {
  days += 719'468;
  const int64_t era = FloorDiv(days, 146'097);
  const int64_t doe = days - era * 146'097;                                // [0, 146096]
  // The terms take out leap days before dividing by 365. The last one matters on day 146,096,
  // which would otherwise land in year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year.
  return {yoe + era * 400 + (month <= 2), month, day};
}

constexpr bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, since it indexes the table directly.
constexpr int DaysInMonth(int month, int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr int WeekdayFromDays(int64_t days) { return static_cast<int>(FloorMod(days + 4, 7)); }

}  // namespace ferni::lib::time_internal
