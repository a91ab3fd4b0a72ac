// English month and weekday names as layouts print and parse them.
#pragma once

#include <string_view>

namespace ferni::lib::time_internal {

// Tables that turn a month or weekday number into its English name, with the long and short forms
// in the same order so that one index serves both.
inline constexpr std::string_view kLongMonthNames[] = {"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};
// Index 0 is January, while Time::Month() counts from 1: March is month 3 and index 2.
inline constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday.
inline constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
// Time::Weekday() also counts from 0 for Sunday, so it indexes directly.
inline constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace ferni::lib::time_internal
