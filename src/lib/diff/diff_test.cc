#include "lib/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ferni::lib::diff {
namespace {

using ::testing::ElementsAre;

std::string diffText(std::string_view a, std::string_view b) {
  std::vector<std::string_view> la = SplitLines(a), lb = SplitLines(b);
  return FormatLines(Lines(la, lb));
}

TEST(DiffTest, Cases) {
  struct Case {
    std::string a, b, expected;
  };
  const Case cases[] = {
      {"a\nb\nc", "a\nb\nc", "  a\n  b\n  c\n"},
      {"", "", "  \n"},
      {"a", "", "- a\n+ \n"},
      {"a\nb\nc", "a\nc", "  a\n- b\n  c\n"},
      {"a\nc", "a\nb\nc", "  a\n+ b\n  c\n"},
      // A changed line: its removal before its replacement.
      {"x {\nfoo\n}", "x {\n\tfoo\n}", "  x {\n- foo\n+ \tfoo\n  }\n"},
      // Two changed lines in a row: both removals, then both additions.
      {"a\nb\nc\nd", "a\nB\nC\nd", "  a\n- b\n- c\n+ B\n+ C\n  d\n"},
      {"a\nb", "c\nd", "- a\n- b\n+ c\n+ d\n"},
      // A trailing line feed is one more (empty) line.
      {"a\n", "a", "  a\n- \n"},
      // Moved block: the longer common part stays.
      {"1\n2\n3\n4\n5", "4\n5\n1\n2\n3", "+ 4\n+ 5\n  1\n  2\n  3\n- 4\n- 5\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(diffText(c.a, c.b), c.expected) << c.a << " | " << c.b;
}

TEST(DiffTest, SplitLines) {
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
  EXPECT_THAT(SplitLines("a\n\nb\n"), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(SplitLines("a\r\nb"), ElementsAre("a\r", "b"));
}

size_t lcsLength(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

// Checks that a script rebuilds both sides and puts removals first in every
// change; gives the number of common lines.
size_t checkScript(const std::vector<Line>& d, const std::vector<std::string_view>& a,
                   const std::vector<std::string_view>& b) {
  std::vector<std::string_view> got_a, got_b;
  size_t equal = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i].op != Op::kInsert) got_a.push_back(d[i].text);
    if (d[i].op != Op::kDelete) got_b.push_back(d[i].text);
    if (d[i].op == Op::kEqual) ++equal;
    if (i > 0 && d[i].op == Op::kDelete) {
      EXPECT_NE(d[i - 1].op, Op::kInsert) << "at line " << i;
    }
  }
  EXPECT_TRUE(got_a == a) << "the script does not rebuild the old side";
  EXPECT_TRUE(got_b == b) << "the script does not rebuild the new side";
  return equal;
}

// Random inputs over a small alphabet: the script keeps a longest common
// subsequence. The longer inputs need hundreds of edits, still few enough
// for the shortest script.
TEST(DiffTest, ShortestScriptOnRandomInputs) {
  std::mt19937 rng(7);
  const std::string_view alphabet[] = {"a", "b", "c", "d"};
  for (int round = 0; round < 2020; ++round) {
    const size_t max_len = round < 2000 ? 12 : 300;
    std::vector<std::string_view> a(rng() % max_len), b(rng() % max_len);
    for (auto& l : a) l = alphabet[rng() % 4];
    for (auto& l : b) l = alphabet[rng() % (round % 2 ? 4 : 2)];
    size_t equal = checkScript(Lines(a, b), a, b);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
    ASSERT_EQ(equal, lcsLength(a, b)) << "round " << round;
  }
}

// Large rewrites: nothing, every tenth line or a shuffled set of lines in
// common. The script must be correct; it need not be the shortest.
TEST(DiffTest, LargeRewrites) {
  constexpr int kLines = 50000;
  std::vector<std::string> old_text, new_text;
  for (int i = 0; i < kLines; ++i) {
    old_text.push_back("old line " + std::to_string(i));
    new_text.push_back(i % 10 == 0 ? old_text.back() : "new line " + std::to_string(i));
  }
  std::vector<std::string> rewritten, shuffled = old_text;
  for (int i = 0; i < kLines; ++i) rewritten.push_back("rewritten " + std::to_string(i));
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));

  auto views = [](const std::vector<std::string>& v) { return std::vector<std::string_view>(v.begin(), v.end()); };
  const std::vector<std::string_view> a = views(old_text);
  for (const auto* b_text : {&rewritten, &new_text, &shuffled}) {
    const std::vector<std::string_view> b = views(*b_text);
    size_t equal = checkScript(Lines(a, b), a, b);
    if (b_text == &rewritten) {
      EXPECT_EQ(equal, 0u);
    } else if (b_text == &new_text) {
      EXPECT_EQ(equal, static_cast<size_t>(kLines / 10));
    }
  }
}

TEST(DiffTest, LargeInputWithFewChanges) {
  std::vector<std::string> storage;
  for (int i = 0; i < 200000; ++i) storage.push_back("line " + std::to_string(i));
  std::vector<std::string_view> a(storage.begin(), storage.end());
  std::vector<std::string_view> b = a;
  b.erase(b.begin() + 1000);
  b.insert(b.begin() + 150000, "new");
  std::vector<Line> d = Lines(a, b);
  size_t changes = 0;
  for (const Line& l : d) changes += l.op != Op::kEqual;
  EXPECT_EQ(changes, 2u);
  EXPECT_EQ(d.size(), a.size() + 1);
}

}  // namespace
}  // namespace ferni::lib::diff
