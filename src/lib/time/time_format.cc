/*
 * Renders a Time as text by following a layout string piece by piece. AppendFormat first splits
 * the instant into a civil date and a clock reading in the value's own zone, then alternates
 * between copying literal text and writing the element that NextLayoutChunk found after it. The
 * helpers above it write padded integers, fractions and zone offsets, and all of them append to
 * the caller's string without clearing it. Format wraps this for callers who want a fresh string.
 */
#include "lib/time/civil.h"
#include "lib/time/layout_chunk.h"
#include "lib/time/names.h"
#include "lib/time/time.h"

namespace ferni::lib {

namespace {

using namespace time_internal;

// Appends x in decimal, zero-padded to width digits (a minus sign comes
// first and does not count).
void appendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, whose
    // positive value does not fit the signed type.
    u = 0 - u;
  }
  char buf[20];
  char* const end = buf + sizeof buf;
  char* p = end;
  // The body runs at least once, so zero is written as "0" and not as nothing.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // Width is a minimum and digits are never cut: -5 at width 4 gives "-0005", 12345 at width 4
  // stays "12345".
  for (int pad = width - static_cast<int>(end - p); pad > 0; pad--) out.push_back('0');
  out.append(p, end);
}

// The fraction of a second: exactly `digits` digits, or for the trimming
// form at most that many without trailing zeros (nothing at all for zero).
void appendFraction(std::string& out, int nanosecond, const LayoutChunk& c) {
  const bool trim = c.elem == LayoutElem::kFracSecond9;
  // buf holds nine digits, so a longer request is cut to nine.
  const int digits = c.frac_digits > 9 ? 9 : c.frac_digits;
  if (trim && (digits == 0 || nanosecond == 0)) return;
  char buf[9];
  int v = nanosecond;
  // Filling from the right keeps leading zeros: 12345600 becomes "012345600".
  for (int i = 8; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Shorter forms cut and do not round: three digits of "012345600" are "012".
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') n--;
    // The digits kept can all be zero though nanosecond is not, as with one digit of "012345600";
    // the separator is then left out too.
    if (n == 0) return;
  }
  out.push_back(c.frac_separator);
  out.append(buf, static_cast<size_t>(n));
}

void appendOffset(std::string& out, int offset, LayoutElem elem) {
  if (offset == 0 && IsISO8601Zone(elem)) {
    out.push_back('Z');
    return;
  }
  // Division truncates towards zero, so -3645 gives -60 minutes; the 45 seconds left over come
  // from abs_offset, and the longest form prints "-01:00:45".
  int zone = offset / 60;  // minutes
  int abs_offset = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out.push_back('+');
  }
  appendInt(out, zone / 60, 2);
  const bool colon = elem == LayoutElem::kISO8601ColonTZ || elem == LayoutElem::kNumColonTZ ||
                     elem == LayoutElem::kISO8601ColonSecondsTZ || elem == LayoutElem::kNumColonSecondsTZ;
  if (colon) out.push_back(':');
  // The short forms stop after the hours, so +05:30 is shown as "+05".
  if (elem != LayoutElem::kNumShortTZ && elem != LayoutElem::kISO8601ShortTZ) appendInt(out, zone % 60, 2);
  if (elem == LayoutElem::kISO8601SecondsTZ || elem == LayoutElem::kNumSecondsTZ ||
      elem == LayoutElem::kISO8601ColonSecondsTZ || elem == LayoutElem::kNumColonSecondsTZ) {
    if (colon) out.push_back(':');
    appendInt(out, abs_offset % 60, 2);
  }
}

}  // namespace

void Time::AppendFormat(std::string& out, std::string_view layout) const {
  const int64_t local = localSeconds() - kYear1ToUnix;
  // Floor division keeps clock at zero or above for negative counts too: local -1 is day -1 with
  // clock 86399, which is 23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t clock = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  const int hour = static_cast<int>(clock / 3600);
  const int minute = static_cast<int>(clock % 3600 / 60);
  const int second = static_cast<int>(clock % 60);

  while (!layout.empty()) {
    const LayoutChunk c = NextLayoutChunk(layout);
    out.append(c.prefix);
    // With no element left, the prefix just appended was the rest of the layout.
    if (c.elem == LayoutElem::kNone) break;
    layout = c.suffix;

    switch (c.elem) {
      case LayoutElem::kYear:
        // The sign is dropped before the remainder, so year -5 gives "05".
        appendInt(out, (date.year < 0 ? -date.year : date.year) % 100, 2);
        break;
      case LayoutElem::kLongYear:
        appendInt(out, date.year, 4);
        break;
      case LayoutElem::kMonth:
        out.append(kShortMonthNames[date.month - 1]);
        break;
      case LayoutElem::kLongMonth:
        out.append(kLongMonthNames[date.month - 1]);
        break;
      case LayoutElem::kNumMonth:
        appendInt(out, date.month, 0);
        break;
      case LayoutElem::kZeroMonth:
        appendInt(out, date.month, 2);
        break;
      case LayoutElem::kWeekDay:
        out.append(kShortDayNames[WeekdayFromDays(days)]);
        break;
      case LayoutElem::kLongWeekDay:
        out.append(kLongDayNames[WeekdayFromDays(days)]);
        break;
      case LayoutElem::kDay:
        appendInt(out, date.day, 0);
        break;
      case LayoutElem::kUnderDay:
        if (date.day < 10) out.push_back(' ');
        appendInt(out, date.day, 0);
        break;
      case LayoutElem::kZeroDay:
        appendInt(out, date.day, 2);
        break;
      case LayoutElem::kUnderYearDay:
      case LayoutElem::kZeroYearDay: {
        // The count starts at 1 on 1 January, so 4 February is 31 + 4 = 35.
        const int64_t yday = days - DaysFromCivil(date.year, 1, 1) + 1;
        if (c.elem == LayoutElem::kZeroYearDay) {
          appendInt(out, yday, 3);
        } else {
          if (yday < 100) out.append(yday < 10 ? "  " : " ");
          appendInt(out, yday, 0);
        }
        break;
      }
      case LayoutElem::kHour:
        appendInt(out, hour, 2);
        break;
      case LayoutElem::kHour12:
      case LayoutElem::kZeroHour12:
        // Noon is 12PM, midnight 12AM.
        appendInt(out, hour % 12 == 0 ? 12 : hour % 12, c.elem == LayoutElem::kZeroHour12 ? 2 : 0);
        break;
      case LayoutElem::kMinute:
        appendInt(out, minute, 0);
        break;
      case LayoutElem::kZeroMinute:
        appendInt(out, minute, 2);
        break;
      case LayoutElem::kSecond:
        appendInt(out, second, 0);
        break;
      case LayoutElem::kZeroSecond:
        appendInt(out, second, 2);
        break;
      case LayoutElem::kPM:
        out.append(hour >= 12 ? "PM" : "AM");
        break;
      case LayoutElem::kpm:
        out.append(hour >= 12 ? "pm" : "am");
        break;
      case LayoutElem::kTZ:
        if (!ZoneName().empty()) {
          out.append(ZoneName());
        } else {
          // A zone without a name is shown by its offset.
          appendOffset(out, ZoneOffset(), LayoutElem::kNumTZ);
        }
        break;
      case LayoutElem::kFracSecond0:
      case LayoutElem::kFracSecond9:
        appendFraction(out, nsec_, c);
        break;
      // Any element without a case above ends up here, so a new non-zone LayoutElem needs its own
      // case or it prints as an offset.
      default:  // the numeric zone forms
        appendOffset(out, ZoneOffset(), c.elem);
        break;
    }
  }
}

std::string Time::Format(std::string_view layout) const {
  std::string out;
  // The extra room is only a guess to save reallocations; longer results still grow the string.
  out.reserve(layout.size() + 10);
  AppendFormat(out, layout);
  return out;
}

}  // namespace ferni::lib
