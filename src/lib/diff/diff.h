// A line diff: an edit script between two sequences of lines (Myers'
// algorithm in linear space, its search bounded), as a list of kept, removed
// and added lines.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferni::lib::diff {

enum class Op { kEqual, kDelete, kInsert };

struct Line {
  Op op;
  std::string_view text;  // points into the input that the line comes from

  bool operator==(const Line&) const = default;
};

// Every line of a and b once, in order: lines common to both as kEqual,
// lines only in a as kDelete, lines only in b as kInsert. The common lines
// are a longest common subsequence, except where hundreds of edits lie
// between two common lines: there the search is cut short, in time linear
// in the input, and may keep fewer. Within each run of changes the removed
// lines come before the added ones.
std::vector<Line> Lines(std::span<const std::string_view> a, std::span<const std::string_view> b);

// The text split at every line feed; a text ending in one gives a last empty
// line, and the empty text one empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// One output line per diff line: "  " for kept, "- " for removed and "+ "
// for added lines, then the line and a line feed.
std::string FormatLines(std::span<const Line> lines);

}  // namespace ferni::lib::diff
