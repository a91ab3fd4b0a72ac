// Splits a time layout into literal text and the elements of the reference
// moment (2006-01-02 15:04:05.999999999 -07:00 MST, Monday, January).
#pragma once

#include <cstdint>
#include <string_view>

namespace ferni::lib::time_internal {

enum class LayoutElem : uint8_t {
  kNone,             // no element left: the prefix is the rest of the layout
  kLongMonth,        // "January"
  kMonth,            // "Jan"
  kNumMonth,         // "1"
  kZeroMonth,        // "01"
  kLongWeekDay,      // "Monday"
  kWeekDay,          // "Mon"
  kDay,              // "2"
  kUnderDay,         // "_2"
  kZeroDay,          // "02"
  kUnderYearDay,     // "__2"
  kZeroYearDay,      // "002"
  kHour,             // "15"
  kHour12,           // "3"
  kZeroHour12,       // "03"
  kMinute,           // "4"
  kZeroMinute,       // "04"
  kSecond,           // "5"
  kZeroSecond,       // "05"
  kLongYear,         // "2006"
  kYear,             // "06"
  kPM,               // "PM"
  kpm,               // "pm"
  kTZ,               // "MST"
  kISO8601TZ,        // "Z0700"
  kISO8601SecondsTZ, // "Z070000"
  kISO8601ShortTZ,   // "Z07"
  kISO8601ColonTZ,   // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,            // "-0700"
  kNumSecondsTZ,     // "-070000"
  kNumShortTZ,       // "-07"
  kNumColonTZ,       // "-07:00"
  kNumColonSecondsTZ,  // "-07:00:00"
  kFracSecond0,      // ".0", ".00", ... or with a comma: exactly that many digits
  kFracSecond9,      // ".9", ".99", ...: up to that many digits, trailing zeros dropped
};

struct LayoutChunk {
  std::string_view prefix;  // literal text before the element
  LayoutElem elem = LayoutElem::kNone;
  std::string_view elem_text;  // the element as written in the layout
  std::string_view suffix;     // the layout after the element
  int frac_digits = 0;         // for the fraction elements
  char frac_separator = '.';   // '.' or ','
};

LayoutChunk NextLayoutChunk(std::string_view layout);

inline bool IsISO8601Zone(LayoutElem e) {
  return e == LayoutElem::kISO8601TZ || e == LayoutElem::kISO8601SecondsTZ || e == LayoutElem::kISO8601ShortTZ ||
         e == LayoutElem::kISO8601ColonTZ || e == LayoutElem::kISO8601ColonSecondsTZ;
}

}  // namespace ferni::lib::time_internal
