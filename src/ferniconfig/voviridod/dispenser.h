// The Dispenser: the read cursor over Voviridod tokens that every block
// parser uses. Moves that are not possible return false; reads outside the
// token list give empty values. Errors name the current token's position.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferniconfig/voviridod/token.h"
#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/json/value.h"
#include "lib/time/duration.h"

namespace ferni::ferniconfig::voviridod {

class Parser;

// One directive: its tokens and those of the block it opens, braces included.
struct Segment {
  std::vector<Token> tokens;

  // The first token's text, empty for an empty segment.
  std::string Directive() const { return tokens.empty() ? std::string() : tokens.front().text; }
  bool operator==(const Segment&) const = default;
};

// A typed scalar: nothing, an integer, a float, a boolean or a string.
using Scalar = std::variant<std::monostate, int64_t, double, bool, std::string>;
// A scalar as a JSON value: nothing is null.
lib::json::Value ScalarJSON(const Scalar& s);

class Dispenser {
 public:
  Dispenser() = default;
  explicit Dispenser(std::vector<voviridod::Token> tokens) : tokens_(std::move(tokens)) {}

  // Moving the cursor.
  bool Next();
  bool Prev();
  bool NextArg();
  bool NextLine();
  bool NextBlock(int level);
  int Nesting() const { return nesting_; }
  void Reset();

  // The current token.
  std::string Val() const;
  std::string ValRaw() const;
  Scalar ScalarVal() const;
  int Line() const;
  std::string File() const;
  voviridod::Token Token() const;  // a zero Token when there is none

  // Arguments on the rest of the line.
  template <class... Targets>
  bool Args(Targets*... targets) {
    std::string* list[] = {targets...};
    return argsInto(list);
  }
  template <class... Targets>
  bool AllArgs(Targets*... targets) {
    std::string* list[] = {targets...};
    return allArgsInto(list);
  }
  int CountRemainingArgs();
  std::vector<std::string> RemainingArgs();
  std::vector<std::string> RemainingArgsRaw();
  std::vector<voviridod::Token> RemainingArgsAsTokens();

  // Typed arguments: text (usually an argument just read) as a value, or an
  // error at the current token worded by `message`, in which "%s" stands for
  // the text and "%v" for the parser's message:
  //   d.IntArg(arg, "parsing roll_keep number: %v")
  //   d.DurationArg(d.Val(), "invalid duration: %s")
  // IntArg: a decimal integer with an optional sign that fits in 32 bits.
  lib::Result<int> IntArg(std::string_view text, std::string_view message) const;
  // DurationArg: the configuration's duration syntax, days included.
  lib::Result<lib::Duration> DurationArg(std::string_view text, std::string_view message) const;
  // The next argument on the line read the same way into out; without one,
  // the argument error.
  lib::Error NextIntArg(int& out, std::string_view message);
  lib::Error NextDurationArg(lib::Duration& out, std::string_view message);

  // The current token with its arguments and its block.
  Segment NextSegment();
  Dispenser NewFromNextSegment();

  // Editing the token list; both return the list after the edit.
  const std::vector<voviridod::Token>& Delete();
  const std::vector<voviridod::Token>& DeleteN(int amount);

  // Values a caller hands to the block parser it calls.
  void SetContext(const std::string& key, std::any value);
  std::any GetContext(const std::string& key) const;
  std::string GetContextString(const std::string& key) const;

  // Errors at the current token: "<err>, at file:line" plus, for imported
  // tokens, " import chain ['a','b']". None of these moves the cursor.
  lib::Error WrapErr(const lib::Error& err) const;
  lib::Error Err(std::string_view message) const;
  template <class... Args>
  lib::Error Errf(std::string_view format, const Args&... args) const {
    return WrapErr(lib::Errorf(format, args...));
  }
  lib::Error EOFErr() const;
  lib::Error ArgErr() const;
  lib::Error SyntaxErr(std::string_view expected) const;

 private:
  friend class Parser;

  // Line tests of the parser: the current token starts a line; the token
  // after it does.
  bool isNewLine() const;
  bool isNextOnNewLine();

  // Moves the next upcoming token into the list when the cursor stands on
  // the list's last token (or beyond it).
  void pullNext() {
    if (!upcoming_.empty() && cursor_ >= size() - 1) {
      tokens_.push_back(std::move(upcoming_.back()));
      upcoming_.pop_back();
    }
  }

  bool nextOnSameLine();
  void stepBack() {
    if (cursor_ >= 0) cursor_--;
  }
  bool hasCurrent() const { return cursor_ >= 0 && cursor_ < size(); }
  int size() const { return static_cast<int>(tokens_.size()); }
  const voviridod::Token& current() const { return tokens_[static_cast<size_t>(cursor_)]; }
  lib::Error typedArgErr(std::string_view message, std::string_view text, const lib::Error& cause) const;
  bool argsInto(std::span<std::string* const> targets);
  bool allArgsInto(std::span<std::string* const> targets);

  std::vector<voviridod::Token> tokens_;
  // Tokens after the list, the next one last. Only the parser fills it: it
  // keeps there what it has not read yet, so that splicing an import's tokens
  // in at the cursor costs no more than those tokens.
  std::vector<voviridod::Token> upcoming_;
  int cursor_ = -1;
  int nesting_ = 0;
  std::map<std::string, std::any, std::less<>> context_;
};

inline Dispenser NewDispenser(std::vector<Token> tokens) { return Dispenser(std::move(tokens)); }

// What every module configurable from a Voviridod implements: it reads its
// directive's tokens from the dispenser, which stands before the directive's
// own name.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual lib::Error UnmarshalVoviridod(Dispenser& d) = 0;
};

}  // namespace ferni::ferniconfig::voviridod
