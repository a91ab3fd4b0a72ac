// Named layouts for Time::Format and Time::Parse.
#pragma once

#include <string_view>

namespace ferni::lib {

// Ready-made layout strings, each spelling the reference moment in the shape of one common text
// form, for use as the layout argument when a time is printed or read.
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kRFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
// The zone is a numeric element here, while the forms ending in "MST" carry an abbreviation.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
// The nines drop trailing zeros, so texts differ in length: half a second prints as ".5".
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kKitchen = "3:04PM";
inline constexpr std::string_view kStamp = "Jan _2 15:04:05";
// Zeros keep a fixed count of digits: half a second prints as ".500".
inline constexpr std::string_view kStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kStampMicro = "Jan _2 15:04:05.000000";
inline constexpr std::string_view kStampNano = "Jan _2 15:04:05.000000000";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";
// The HTTP date (IMF-fixdate); format a time in UTC with it.
inline constexpr std::string_view kHTTPDate = "Mon, 02 Jan 2006 15:04:05 GMT";

}  // namespace ferni::lib
