// Regular expressions in RE2 syntax with leftmost-first matching (the first
// alternative that matches wins, not the longest), in linear time. Named
// groups may be written (?P<name>...) or (?<name>...). A compiled Regex is
// immutable and cheap to copy; copies share the compiled program, which is
// safe to use from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::regex {

class Regex {
 public:
  // An empty Regex holds no expression: only valid() and assignment may be
  // used on it.
  Regex() = default;

  // Compiles pattern. A syntax error reads like
  //   error parsing regexp: missing closing ): `(a`
  static Result<Regex> Compile(std::string_view pattern);
  // For patterns fixed in the program's source: aborts when they do not compile.
  static Regex MustCompile(std::string_view pattern);

  bool valid() const { return impl_ != nullptr; }
  // The source pattern, as given to Compile.
  const std::string& String() const;

  // The number of capture groups.
  int NumSubexp() const;
  // Name of each group by index, index 0 being the whole match; "" for
  // unnamed groups.
  const std::vector<std::string>& SubexpNames() const;
  // Index of the first group with this name, or -1.
  int SubexpIndex(std::string_view name) const;

  // Whether the expression matches anywhere in s.
  bool MatchString(std::string_view s) const;

  // The leftmost match and its groups (element 0 the whole match, "" for a
  // group that did not take part), or nothing when there is no match.
  std::optional<std::vector<std::string>> FindStringSubmatch(std::string_view s) const;
  // The same as byte offsets: pairs [start, end) per group, -1 for a group
  // that did not take part; empty when there is no match.
  std::vector<ptrdiff_t> FindStringSubmatchIndex(std::string_view s) const;
  // Successive non-overlapping matches, at most n of them (n < 0: all). An
  // empty match right after the previous match is skipped.
  std::vector<std::string> FindAllString(std::string_view s, int n) const;

  // Copy of src with every non-overlapping match replaced by repl, in which
  // $name and ${name} stand for the text of a group given by number or name.
  // A bare name is the longest run of letters, digits and underscores, so
  // $1x means ${1x}; $$ is one dollar sign; a group that does not exist or
  // did not take part gives "". An empty match right after the previous
  // match is not replaced.
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;
  // The same with repl taken literally.
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;
  // Appends tmpl to dst with its $ references expanded from the match of
  // this expression in src given by match (as FindStringSubmatchIndex).
  void Expand(std::string& dst, std::string_view tmpl, std::string_view src, std::span<const ptrdiff_t> match) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const;

  // Finds the leftmost match in text starting the search at pos, filling
  // `groups` pairs of offsets into match (-1 for groups that did not take
  // part). Returns false when there is none.
  bool matchAt(std::string_view text, size_t pos, int groups, ptrdiff_t* match) const;
  template <class Append>
  std::string replaceAll(std::string_view src, int groups, Append&& append) const;

  std::shared_ptr<const Impl> impl_;
};

// A pattern that matches text literally: every metacharacter escaped.
std::string QuoteMeta(std::string_view text);

}  // namespace ferni::lib::regex
