// The file matcher's placeholder texts (root, file system, candidates),
// split once into literal runs and placeholder names. Most of them are
// plain: no escaped brace, every "{" closed before the next one, no file
// placeholder. Substituting those is the literals and each name's value in
// turn, which the matcher does without rescanning the text and asks each
// name of at most once per match.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferni/replacer.h"

namespace ferni::fernihttp::fileserver {

// Values already asked for during one match.
class lookupMemo {
 public:
  explicit lookupMemo(const Replacer& repl) : repl_(repl) {}
  // Appends name's value to out (`empty` when it has none or no text).
  void appendValue(std::string_view name, std::string_view empty, std::string& out);
  const Replacer& replacer() const { return repl_; }

 private:
  const Replacer& repl_;
  std::array<std::pair<std::string_view, std::string>, 4> seen_;
  std::size_t count_ = 0;
};

class matchTemplate {
 public:
  matchTemplate() = default;
  explicit matchTemplate(std::string text);

  const std::string& text() const { return text_; }
  // The text substituted as Replacer::ReplaceAll(text, empty) would, into
  // scratch; the text itself when it holds no placeholder.
  std::string_view expand(lookupMemo& memo, std::string_view empty, std::string& scratch) const;

 private:
  struct Part {
    std::size_t at, len;
    bool name;  // a placeholder's name, else literal text
  };
  std::string text_;
  bool plain_ = true;
  std::vector<Part> parts_;
};

}  // namespace ferni::fernihttp::fileserver
