// The pattern syntax of one URL component: tokens, the parts they form
// (fixed text, named and regexp groups, wildcards, each with a modifier and
// an optional prefix and suffix), and the regular expression a part list
// compiles to.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::urlpattern {

enum class TokenType { kInvalidChar, kOpen, kClose, kRegexp, kName, kChar, kEscapedChar, kOtherModifier, kAsterisk, kEnd };

struct Token {
  TokenType type;
  size_t index;  // byte offset of the token in the input
  std::string_view value;
};

// Strict fails at the first malformed token; lenient turns it into an
// invalid-char token and goes on (the whole-URL splitter needs that).
enum class TokenizePolicy { kStrict, kLenient };
Result<std::vector<Token>> Tokenize(std::string_view input, TokenizePolicy policy);

enum class PartType { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class Modifier { kNone, kOptional, kZeroOrMore, kOneOrMore };

struct Part {
  PartType type = PartType::kFixedText;
  std::string value;  // fixed text, or the regexp of a regexp part
  Modifier modifier = Modifier::kNone;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct PatternOptions {
  std::string_view delimiter;  // what a segment wildcard stops at ("/", ".", or nothing)
  std::string_view prefix;     // the character that becomes a group's prefix ("/" in paths)
  bool ignore_case = false;
};

// Canonicalises fixed text as the component would hold it.
using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

Result<std::vector<Part>> ParsePatternString(std::string_view input, const PatternOptions& options,
                                             const EncodingCallback& encode);

struct GeneratedRegexp {
  std::string regexp;  // anchored at both ends
  std::vector<std::string> names;  // one per capture group, in order
};
GeneratedRegexp GenerateRegexp(const std::vector<Part>& parts, const PatternOptions& options);

// "+*?:{}()\" escaped with a backslash: text that matches itself as a pattern.
std::string EscapePatternString(std::string_view s);
// Regexp metacharacters escaped.
std::string EscapeRegexpString(std::string_view s);

}  // namespace ferni::lib::urlpattern
