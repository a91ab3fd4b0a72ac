// The file matcher's placeholder texts (root, file system, candidates),
// split once into literal runs and placeholder names. Most of them are
// plain: no escaped brace, every "{" closed before the next one, no file
// placeholder. Substituting those is the literals and each name's value in
// turn, which the matcher does without rescanning the text and asks each
// name of at most once per match.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferni/replacer.h"


namespace ferni::fernihttp {
class RequestState;
}

namespace ferni::fernihttp::fileserver {

// Where a placeholder's value comes from: the replacer, or read straight
// from the request's state (its variables, its path) with the same result.
enum class partSource : unsigned char { kReplacer, kVar, kPath };

// Values already asked for during one match.
class lookupMemo {
 public:
  // With the state whose replacer repl is, variables and the path are read
  // from the state instead of asking the replacer.
  explicit lookupMemo(const Replacer& repl, RequestState* state = nullptr);
  // Appends name's value to out (`empty` when it has none or no text).
  void appendValue(std::string_view name, partSource source, std::string_view empty, std::string& out);
  // The text of a value read from the state, when it is text; nullopt when
  // the replacer answers.
  std::optional<std::string_view> directText(std::string_view name, partSource source) const;
  const Replacer& replacer() const { return repl_; }

 private:
  const Replacer& repl_;
  RequestState* state_ = nullptr;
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
    partSource source = partSource::kReplacer;
  };
  std::string text_;
  bool plain_ = true;
  std::vector<Part> parts_;
};

}  // namespace ferni::fernihttp::fileserver
