/*
 * Runs the string helpers on ordinary text and on edge cases: empty input, empty separators, runes
 * of several bytes and bytes that are not valid UTF-8. Each case compares a result with a literal
 * and shares no state with the others. The views handed back point into string literals, which
 * outlive the checks.
 */
#include "lib/base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StringsTest, Split) {
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  // Pieces outnumber separators by one, so a lone separator leaves an empty piece on either side.
  EXPECT_THAT(Split(",", ","), ElementsAre("", ""));
  EXPECT_THAT(Split("a--b--", "--"), ElementsAre("a", "b", ""));
  EXPECT_THAT(Split("hé\xff", ""), ElementsAre("h", "é", "\xff"));  // runes; a bad byte alone
  EXPECT_THAT(Split("", ""), IsEmpty());

  // The limit counts pieces, not cuts: 2 allows one cut, 1 allows none, and 10 is more than this
  // text needs.
  EXPECT_THAT(SplitN("a,b,c", ",", 2), ElementsAre("a", "b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 1), ElementsAre("a,b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 0), IsEmpty());
  EXPECT_THAT(SplitN("a,b,c", ",", 10), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitN("abc", "", 2), ElementsAre("a", "bc"));
}

TEST(StringsTest, FieldsAndTrimSpace) {
  EXPECT_THAT(Fields("  a \t b\n\u00a0c\u3000 "), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Fields(" \t\n"), IsEmpty());
  // A byte that is not valid UTF-8 is no white space, so it stays in its field.
  EXPECT_THAT(Fields("a\xff b"), ElementsAre("a\xff", "b"));
  EXPECT_EQ(TrimSpace(" \t\r\n x y \u2003\u0085"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0"), "");
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
}

TEST(StringsTest, TrimFamily) {
  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("body", "prefix-"), "body");
  EXPECT_EQ(TrimSuffix("file.tar.gz", ".gz"), "file.tar");
  EXPECT_EQ(TrimLeft("xxyhixy", "xy"), "hixy");  // a set, not a prefix
  EXPECT_EQ(TrimRight("xxyhixy", "xy"), "xxyhi");
  EXPECT_EQ(Trim("  hi  ", " "), "hi");
  EXPECT_EQ(Trim("éaé", "é"), "a");
  EXPECT_EQ(TrimRight("aé\xff", "\xfe"), "aé");  // bad bytes all read as U+FFFD
  // EF BF BD is U+FFFD properly encoded, so all three bytes go as one rune.
  EXPECT_EQ(TrimRight("a\xef\xbf\xbd", "\xef\xbf\xbd"), "a");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(StringsTest, EqualFold) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_TRUE(EqualFold("ÉCOLE", "école"));
  EXPECT_TRUE(EqualFold("k", "\u212a"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("s", "\u017f"));  // long s
  // Both sigmas are lower case, so lowering each side would not make them equal; simple folding
  // does, through their shared capital.
  EXPECT_TRUE(EqualFold("σ", "ς"));
  EXPECT_FALSE(EqualFold("@", "`"));      // one case bit apart, but not letters
}

TEST(StringsTest, CaseCutIndex) {
  EXPECT_EQ(ToLowerASCII("MiXeD-É"), "mixed-É");
  EXPECT_EQ(ToUpperASCII("mixed-é"), "MIXED-é");

  auto [before, after, found] = Cut("key=value=x", "=");
  EXPECT_EQ(before, "key");
  EXPECT_EQ(after, "value=x");
  EXPECT_TRUE(found);
  CutResult none = Cut("novalue", "=");
  EXPECT_EQ(none.before, "novalue");
  EXPECT_EQ(none.after, "");
  EXPECT_FALSE(none.found);

  EXPECT_EQ(Index("request", "quest"), 2);
  EXPECT_EQ(Index("request", "xyz"), -1);
  EXPECT_EQ(LastIndex("ab abcd", "ab"), 3);
  // An empty needle also matches at the end, so the last match is at the text's size.
  EXPECT_EQ(LastIndex("x", ""), 1);
  EXPECT_TRUE(Contains("upstream", "str"));
  EXPECT_TRUE(Contains("upstream", ""));
}

TEST(StringsTest, JoinReplaceRepeat) {
  std::vector<std::string> parts = {"a", "b", "c"};
  EXPECT_EQ(Join(parts, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string_view>{}, ","), "");
  EXPECT_EQ(Join(std::vector<const char*>{"x"}, ","), "x");

  EXPECT_EQ(Replace("a.b.c.d", ".", "::", 2), "a::b::c.d");
  EXPECT_EQ(ReplaceAll("x-y-z", "-", ""), "xyz");
  EXPECT_EQ(Replace("aaa", "a", "b", 0), "aaa");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "aa");  // non-overlapping
  EXPECT_EQ(ReplaceAll("hé", "", "-"), "-h-é-");
  // The empty matches lie before a and after each of a, b and c; the limit of 2 uses up the first
  // two.
  EXPECT_EQ(Replace("abc", "", "-", 2), "-a-bc");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");

  EXPECT_EQ(Repeat("ab", 3), "ababab");
  EXPECT_EQ(Repeat("ab", 0), "");
  // The count is half of size_t's range, so twice it wraps to 0: an unchecked product would look
  // like a tiny size.
  EXPECT_DEATH(Repeat("ab", SIZE_MAX / 2 + 1), "overflow");
}

}  // namespace
}  // namespace ferni::lib
