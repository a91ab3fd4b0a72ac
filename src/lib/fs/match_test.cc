/*
 * Checks Match against a table of patterns and names, then against one long input. Each row stands
 * by itself, so rows can be added or moved freely. Well-formed rows compare the boolean result;
 * malformed rows require the ErrBadPattern() error, whatever the name holds. The second test is
 * about how the work grows with the number of stars.
 */
#include "lib/fs/match.h"

#include <gtest/gtest.h>

namespace ferni::lib::fs {
namespace {

// When bad is set, match is not looked at and its false is only a filler. Rows that leave bad out
// must parse.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad = false;
};

TEST(FsMatchTest, Table) {
  const MatchCase cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a[^a][^a][^a]b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"[\\-x]", "-", true},
      {"[\\-x]", "a", false},
      {"*x", "xxx", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      // malformed: reported whether or not the name got that far
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x[", "a", false, true},
      {"[\\", "a", false, true},
  };
  for (const MatchCase& c : cases) {
    Result<bool> got = Match(c.pattern, c.name);
    if (c.bad) {
      // ASSERT ends the test before error() is called on a result that holds a value.
      ASSERT_FALSE(got.ok()) << c.pattern << " vs " << c.name;
      EXPECT_TRUE(got.error().sameAs(ErrBadPattern()));
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got.ok()) << c.pattern << " vs " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.match) << c.pattern << " vs " << c.name;
    }
  }
}

TEST(FsMatchTest, LongInputsStayLinear) {
  // Star retries never nest: a long name against many stars stays quick.
  const std::string name(20000, 'a');
  // The pattern splits into 199 chunks "a" and a last chunk "ab". The first 199 take one letter
  // each, leaving 19801, and "ab" is then tried along those without success.
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  Result<bool> got = Match(pattern, name);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace ferni::lib::fs
