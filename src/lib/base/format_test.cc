/*
 * Compares the text from Sprintf and Errorf with exact strings. Two local types reach the
 * formatter by the two routes open to a user's type, a String() member and ADL functions. The
 * cases then go from fitting verbs through misuse to error wrapping.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ferni::lib {
namespace {

// With no FormatValue for it, FormatOne falls through to the String() branch and formats that text
// as a string.
struct Point {
  int x = 0, y = 0;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// Both functions must stay in the namespace of Named, where ADL finds them; FormatOne tries
// FormatValue before its other branches.
struct Named {};
std::string_view FmtTypeName(const Named*) { return "*demo.Named"; }
void FormatValue(std::string& out, const Named&, const FmtSpec& spec) { FmtPad(out, "named", spec); }

TEST(Sprintf, Verbs) {
  const double inf = std::numeric_limits<double>::infinity();
  // Every got is computed while the table is built, before the first comparison. %.2s counts
  // characters, so "hé" keeps three UTF-8 bytes; %05d counts the sign in its width, giving -0042;
  // 2.005 prints as 2.00 because its nearest double lies just below it.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%v|%q", "a", "b", "c\"d\n"), "a|b|\"c\\\"d\\n\""},
      {Sprintf("%d %v %x %X %o %b", 42, -7, 255, 255, 8, 5), "42 -7 ff FF 10 101"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
      {Sprintf("%#x %#o %.3d", 255, 8, 7), "0xff 010 007"},
      {Sprintf("%c %q %U", 'A', 0x263A, 0x1F600), "A '☺' U+1F600"},
      {Sprintf("%x % x %X", "hi", "hi", std::string("\xff")), "6869 68 69 FF"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v %v %v %v", 1.0, 0.1, 1e6, 123456.0), "1 0.1 1e+06 123456"},
      {Sprintf("%v %v %v", 1e-5, 1.5e-7, 1234567.0), "1e-05 1.5e-07 1.234567e+06"},
      {Sprintf("%f %.2f %e %g %.3g", 3.14159, 2.005, 1234.5, 0.000012, 1234.5678), "3.141590 2.00 1.234500e+03 1.2e-05 1.23e+03"},
      {Sprintf("%v %v %v %+.1f", inf, -inf, std::nan(""), 2.0), "+Inf -Inf NaN +2.0"},
      {Sprintf("%08.3f|%-8.2f|", -3.14159, 2.5), "-003.142|2.50    |"},
      {Sprintf("%6s|%-6s|%.2s", "ab", "ab", "héllo"), "    ab|ab    |hé"},
      {Sprintf("%v %s", Point{1, 2}, Point{3, 4}), "(1,2) (3,4)"},
      {Sprintf("%v %T", Named{}, Named{}), "named *demo.Named"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, std::string(), 1.5), "int int64 string float64"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %v", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {Sprintf("%v|%s", Error(), Error("boom")), "<nil>|boom"},
      {Sprintf("100%% %d", 1), "100% 1"},
      {Sprintf("%+v %+v %#v", 5.0, -3, 7), "5 -3 7"},
      {Sprintf("%+q %#q", "é", "raw"), "\"\\u00e9\" `raw`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MisuseNeverCrashes) {
  EXPECT_EQ(Sprintf("%d %s", 1), "1 %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%d", 1, "extra", 2), "1%!(EXTRA string=extra, int=2)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  // An int leaves the error pointer of its FmtArg null, so %w is reported as a verb that does not
  // fit.
  EXPECT_EQ(Sprintf("%w", 5), "%!w(int=5)");
  EXPECT_EQ(Sprintf("%z", true), "%!z(bool=true)");
  EXPECT_EQ(Sprintf("%p", static_cast<const void*>(nullptr)), "0x0");
}

// Errorf calls Error::Wrap only when FormatInto stored a %w error; %v yields the same text without
// a cause.
TEST(Errorf, WrapsOnlyWithW) {
  Error cause("disk full");
  Error w = Errorf("saving %q: %w", "autosave.json", cause);
  EXPECT_EQ(w.message(), "saving \"autosave.json\": disk full");
  EXPECT_TRUE(Is(w, cause));
  Error v = Errorf("saving: %v", cause);
  EXPECT_EQ(v.message(), "saving: disk full");
  EXPECT_FALSE(Is(v, cause));
  EXPECT_TRUE(v.Unwrap().ok());
  // an empty error under %w is printed and wraps nothing
  Error nil_cause = Errorf("x: %w", Error());
  EXPECT_EQ(nil_cause.message(), "x: <nil>");
  EXPECT_TRUE(nil_cause.Unwrap().ok());
}

}  // namespace
}  // namespace ferni::lib
