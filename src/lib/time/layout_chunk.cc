/*
 * Finds the first date or time element in a layout and cuts the layout there into the text before,
 * the element and the text after. Calling it again on the suffix walks through the whole layout.
 * The scan goes left to right, and at each position longer spellings have to win over shorter ones
 * that begin the same way.
 */
#include "lib/time/layout_chunk.h"

namespace ferni::lib::time_internal {

namespace {

// Keeps words such as "Janet" or "Month" from being read as Jan or Mon.
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Prefix, elem_text and suffix joined together always give back the layout.
LayoutChunk chunk(std::string_view layout, size_t start, size_t len, LayoutElem elem) {
  LayoutChunk c;
  c.prefix = layout.substr(0, start);
  c.elem = elem;
  c.elem_text = layout.substr(start, len);
  c.suffix = layout.substr(start + len);
  return c;
}

// Tables of these are searched in order and the first match wins, so the order of entries matters.
struct Pattern {
  std::string_view text;
  LayoutElem elem;
};

// Longest first: "-070000" must win over "-0700" and "-07".
constexpr Pattern kNumZones[] = {
    {"-070000", LayoutElem::kNumSecondsTZ}, {"-07:00:00", LayoutElem::kNumColonSecondsTZ},
    {"-0700", LayoutElem::kNumTZ},          {"-07:00", LayoutElem::kNumColonTZ},
    {"-07", LayoutElem::kNumShortTZ},
};
// "Z07" begins all the other entries, so it has to stay last.
constexpr Pattern kISOZones[] = {
    {"Z070000", LayoutElem::kISO8601SecondsTZ}, {"Z07:00:00", LayoutElem::kISO8601ColonSecondsTZ},
    {"Z0700", LayoutElem::kISO8601TZ},          {"Z07:00", LayoutElem::kISO8601ColonTZ},
    {"Z07", LayoutElem::kISO8601ShortTZ},
};

}  // namespace

LayoutChunk NextLayoutChunk(std::string_view layout) {
  for (size_t i = 0; i < layout.size(); i++) {
    const std::string_view rest = layout.substr(i);
    switch (layout[i]) {
      case 'J':  // January, Jan
        if (rest.starts_with("Jan")) {
          if (rest.starts_with("January")) return chunk(layout, i, 7, LayoutElem::kLongMonth);
          if (!startsWithLower(rest.substr(3))) return chunk(layout, i, 3, LayoutElem::kMonth);
        }
        break;
      case 'M':  // Monday, Mon, MST
        if (rest.starts_with("Mon")) {
          if (rest.starts_with("Monday")) return chunk(layout, i, 6, LayoutElem::kLongWeekDay);
          if (!startsWithLower(rest.substr(3))) return chunk(layout, i, 3, LayoutElem::kWeekDay);
        }
        if (rest.starts_with("MST")) return chunk(layout, i, 3, LayoutElem::kTZ);
        break;
      case '0':  // 01, 02, 03, 04, 05, 06, 002
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          constexpr LayoutElem kZeroElems[] = {LayoutElem::kZeroMonth,  LayoutElem::kZeroDay,
                                               LayoutElem::kZeroHour12, LayoutElem::kZeroMinute,
                                               LayoutElem::kZeroSecond, LayoutElem::kYear};
          // The second digit is the index: "03" picks entry 2, the 12-hour clock, and "06" picks
          // entry 5, the year.
          return chunk(layout, i, 2, kZeroElems[rest[1] - '1']);
        }
        // Must match at the first zero; one byte later the scan would see "02" and report a day of
        // the month.
        if (rest.starts_with("002")) return chunk(layout, i, 3, LayoutElem::kZeroYearDay);
        break;
      case '1':  // 15, 1
        // Tested before the bare 1, or "15" would become a month followed by a literal-looking 5,
        // itself read as seconds.
        if (rest.starts_with("15")) return chunk(layout, i, 2, LayoutElem::kHour);
        return chunk(layout, i, 1, LayoutElem::kNumMonth);
      case '2':  // 2006, 2
        if (rest.starts_with("2006")) return chunk(layout, i, 4, LayoutElem::kLongYear);
        return chunk(layout, i, 1, LayoutElem::kDay);
      case '_':  // _2, _2006 (a literal _ and the year), __2
        if (rest.starts_with("_2")) {
          // Starting at i + 1 leaves the underscore in the prefix as literal text.
          if (rest.starts_with("_2006")) return chunk(layout, i + 1, 4, LayoutElem::kLongYear);
          return chunk(layout, i, 2, LayoutElem::kUnderDay);
        }
        // Taken at the first underscore, since the next position would match "_2" as a
        // space-padded day.
        if (rest.starts_with("__2")) return chunk(layout, i, 3, LayoutElem::kUnderYearDay);
        break;
      case '3':
        // The bare digits 3, 4 and 5 match wherever the scan meets them, so a layout cannot carry
        // them as plain text.
        return chunk(layout, i, 1, LayoutElem::kHour12);
      case '4':
        return chunk(layout, i, 1, LayoutElem::kMinute);
      case '5':
        return chunk(layout, i, 1, LayoutElem::kSecond);
      case 'P':
        if (rest.starts_with("PM")) return chunk(layout, i, 2, LayoutElem::kPM);
        break;
      case 'p':
        if (rest.starts_with("pm")) return chunk(layout, i, 2, LayoutElem::kpm);
        break;
      case '-':
        for (const Pattern& p : kNumZones) {
          if (rest.starts_with(p.text)) return chunk(layout, i, p.text.size(), p.elem);
        }
        break;
      case 'Z':
        for (const Pattern& p : kISOZones) {
          if (rest.starts_with(p.text)) return chunk(layout, i, p.text.size(), p.elem);
        }
        break;
      case '.':
      case ',':  // .000 or .999, a run of one digit that ends the number
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          const char digit = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == digit) j++;
          // A further digit means this is no fraction. In ".04" the run of zeros ends at 4, so the
          // point stays literal and the next step reads "04" as minutes.
          if (!isDigitAt(rest, j)) {
            LayoutChunk c = chunk(layout, i, j, digit == '0' ? LayoutElem::kFracSecond0 : LayoutElem::kFracSecond9);
            // The run length j includes the separator: ".000" has j = 4 and 3 digits.
            c.frac_digits = static_cast<int>(j - 1);
            c.frac_separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Nothing matched, or the layout is empty: all the text is prefix and the other fields keep
  // their defaults.
  LayoutChunk c;
  c.prefix = layout;
  return c;
}

}  // namespace ferni::lib::time_internal
