/*
 * Moves a cursor over a token list and hands the tokens out singly, as arguments of a line, as
 * lines or as blocks. The cursor is -1 before the first token, and accessors such as Val() and
 * Line() then return empty values. Most parsing rests on nextOnSameLine(), which NextArg() and
 * NextBlock() use to look ahead, stepping back when the token is not theirs. NextBlock() keeps its
 * depth in nesting_ between calls, so a block should be read to its end. The error helpers take
 * their position from the current token.
 */
#include "ferniconfig/voviridod/dispenser.h"

#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni::ferniconfig::voviridod {

// At the end the cursor stays on the last token, so Val() still returns it after a false result.
bool Dispenser::Next() {
  pullNext();
  if (cursor_ >= size() - 1) return false;
  cursor_++;
  return true;
}

// From the first token this moves to -1 and still returns false; the result tells whether a token
// is current, not whether the cursor moved.
bool Dispenser::Prev() {
  if (cursor_ < 0) return false;
  cursor_--;
  return cursor_ >= 0;
}

// From before the start it steps to index 0 and returns true even if the list is empty, which is
// why callers check hasCurrent() afterwards.
bool Dispenser::nextOnSameLine() {
  pullNext();
  if (cursor_ < 0) {
    cursor_++;
    return true;
  }
  if (cursor_ >= size() - 1) return false;
  if (voviridod::isNextOnNewLine(current(), tokens_[static_cast<size_t>(cursor_ + 1)])) return false;
  cursor_++;
  return true;
}

bool Dispenser::NextArg() {
  if (!nextOnSameLine()) return false;
  // An opening brace starts a block and is not an argument. Stepping back leaves it for
  // NextBlock() to find.
  if (hasCurrent() && current().IsOpenBrace()) {
    stepBack();
    return false;
  }
  return true;
}

// Fails while the current line has tokens left: in "a b" followed by a line "c", it returns false
// on a and moves to c from b.
bool Dispenser::NextLine() {
  pullNext();
  if (cursor_ < 0) {
    cursor_++;
    return true;
  }
  if (cursor_ >= size() - 1) return false;
  if (!voviridod::isNextOnNewLine(current(), tokens_[static_cast<size_t>(cursor_ + 1)])) return false;
  cursor_++;
  return true;
}

// Meant for a loop that passes the same level each time. For "a {", "b", "}" on three lines,
// starting on a with level 0, the first call skips the brace, lands on b and sets nesting_ to 1.
// The second reaches "}", drops nesting_ to 0 and returns false with the cursor on the brace.
bool Dispenser::NextBlock(int level) {
  if (nesting_ <= level) {
    // Opening: a block must open on the current line.
    if (!nextOnSameLine()) return false;
    if (!hasCurrent() || !current().IsOpenBrace()) {
      stepBack();
      return false;
    }
    pullNext();
    if (cursor_ < size() - 1) cursor_++;
    if (current().IsCloseBrace()) return false;  // "{ }": opened and closed at once
    nesting_++;
    return true;
  }
  // Inside: a brace counts only as the last token of its line.
  pullNext();
  if (cursor_ >= size() - 1) return false;
  cursor_++;
  bool closed = false;
  // nextOnSameLine() moves the cursor when it succeeds, so a brace with a token after it on the
  // same line is passed over and leaves the nesting unchanged.
  if (current().IsCloseBrace() && !nextOnSameLine()) {
    nesting_--;
    closed = true;
  }
  if (!closed && current().IsOpenBrace() && !nextOnSameLine()) nesting_++;
  return nesting_ > level;
}

void Dispenser::Reset() {
  cursor_ = -1;
  nesting_ = 0;
}

std::string Dispenser::Val() const { return hasCurrent() ? current().text : std::string(); }

// The stored quote kind is the quote character itself, hence the cast. The text goes between the
// quotes as it is, with no escapes added.
std::string Dispenser::ValRaw() const {
  if (!hasCurrent()) return {};
  const voviridod::Token& t = current();
  if (t.was_quoted == kDoubleQuoted || t.was_quoted == kBackquoted) {
    const char q = static_cast<char>(t.was_quoted);
    std::string out;
    out.reserve(t.text.size() + 2);
    out.push_back(q);
    out.append(t.text);
    out.push_back(q);
    return out;
  }
  return t.text;
}

lib::json::Value ScalarJSON(const Scalar& s) {
  return std::visit(
      [](const auto& x) -> lib::json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return lib::json::Value();
        } else {
          return lib::json::Value(x);
        }
      },
      s);
}

Scalar Dispenser::ScalarVal() const {
  if (!hasCurrent()) return std::monostate{};
  const voviridod::Token& t = current();
  // Quoted text stays a string, so "8080" in quotes is not a number. Otherwise the integer is
  // tried before the float, so 8080 stays an integer and 1.5 becomes a double; what fails every
  // parse is returned as text.
  if (t.Quoted()) return t.text;
  if (auto i = lib::ParseInt(t.text, 10, 64); i.ok()) return *i;
  if (auto f = lib::ParseFloat(t.text, 64); f.ok()) return *f;
  if (auto b = lib::ParseBool(t.text); b.ok()) return *b;
  return t.text;
}

int Dispenser::Line() const { return hasCurrent() ? current().line : 0; }

std::string Dispenser::File() const { return hasCurrent() ? current().file : std::string(); }

voviridod::Token Dispenser::Token() const { return hasCurrent() ? current() : voviridod::Token{}; }

// On too few arguments the targets already reached keep their new values: with two targets and one
// argument, the first is set and the result is false.
bool Dispenser::argsInto(std::span<std::string* const> targets) {
  for (std::string* target : targets) {
    if (!NextArg()) return false;
    *target = Val();
  }
  return true;
}

bool Dispenser::allArgsInto(std::span<std::string* const> targets) {
  if (!argsInto(targets)) return false;
  if (NextArg()) {
    // Steps back off the surplus argument, so the cursor rests on the last one that was stored.
    Prev();
    return false;
  }
  return true;
}

int Dispenser::CountRemainingArgs() {
  int count = 0;
  while (NextArg()) count++;
  // Undoes each counted step, so the cursor ends where it began and the arguments can still be
  // read.
  for (int i = 0; i < count; i++) Prev();
  return count;
}

// Consumes the arguments and leaves the cursor on the last one. A block's opening brace is not
// included.
std::vector<std::string> Dispenser::RemainingArgs() {
  std::vector<std::string> args;
  while (NextArg()) args.push_back(Val());
  return args;
}

std::vector<std::string> Dispenser::RemainingArgsRaw() {
  std::vector<std::string> args;
  while (NextArg()) args.push_back(ValRaw());
  return args;
}

std::vector<voviridod::Token> Dispenser::RemainingArgsAsTokens() {
  std::vector<voviridod::Token> args;
  while (NextArg()) args.push_back(Token());
  return args;
}

Segment Dispenser::NextSegment() {
  Segment segment;
  segment.tokens.push_back(Token());
  while (NextArg()) segment.tokens.push_back(Token());
  // The depth at the start is the stopping point, so blocks nested inside the segment are
  // collected along with it.
  const int level = nesting_;
  bool ran = false;
  while (NextBlock(level)) {
    if (!ran) {
      // the "{" that NextBlock stepped over
      Prev();
      segment.tokens.push_back(Token());
      Next();
    }
    segment.tokens.push_back(Token());
    ran = true;
  }
  if (ran) segment.tokens.push_back(Token());  // the closing "}"
  return segment;
}

Dispenser Dispenser::NewFromNextSegment() { return Dispenser(NextSegment().tokens); }

const std::vector<voviridod::Token>& Dispenser::Delete() {
  if (hasCurrent()) {
    tokens_.erase(tokens_.begin() + cursor_);
    // Moves back so that the next Next() lands on the token after the deleted one: deleting b from
    // a b c leaves the cursor on a.
    stepBack();
  }
  return tokens_;
}

// Removes the current token and the amount - 1 before it. With the cursor at 3 and an amount of 2,
// indexes 2 and 3 go and the cursor becomes 1. An amount that reaches past the start changes
// nothing.
const std::vector<voviridod::Token>& Dispenser::DeleteN(int amount) {
  if (amount > 0 && cursor_ >= amount - 1 && cursor_ <= size() - 1) {
    tokens_.erase(tokens_.begin() + (cursor_ - amount + 1), tokens_.begin() + cursor_ + 1);
    cursor_ -= amount;
  }
  return tokens_;
}

void Dispenser::SetContext(const std::string& key, std::any value) { context_[key] = std::move(value); }

std::any Dispenser::GetContext(const std::string& key) const {
  auto it = context_.find(key);
  return it == context_.end() ? std::any() : it->second;
}

// A missing key and a value of another type both give an empty string.
std::string Dispenser::GetContextString(const std::string& key) const {
  auto it = context_.find(key);
  if (it == context_.end()) return {};
  if (const std::string* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

lib::Error Dispenser::WrapErr(const lib::Error& err) const {
  if (!hasCurrent() || current().imports.empty()) return lib::Errorf("%w, at %s:%d", err, File(), Line());
  return lib::Errorf("%w, at %s:%d import chain ['%s']", err, File(), Line(), current().imports.join("','"));
}

lib::Error Dispenser::Err(std::string_view message) const { return WrapErr(lib::Error(std::string(message))); }

lib::Error Dispenser::EOFErr() const { return Errf("unexpected EOF"); }

lib::Error Dispenser::ArgErr() const {
  if (hasCurrent() && current().IsOpenBrace()) return Err("unexpected token '{', expecting argument");
  return Errf("wrong argument count or unexpected line ending after '%s'", Val());
}

// Builds the whole message itself instead of calling Err(), which would append the position a
// second time.
lib::Error Dispenser::SyntaxErr(std::string_view expected) const {
  std::string chain = hasCurrent() ? current().imports.join("','") : std::string();
  return lib::Errorf("syntax error: unexpected token '%s', expecting '%s', at %s:%d import chain: ['%s']", Val(),
                     expected, File(), Line(), chain);
}

// The first token, or no token yet, counts as starting a line, as there is nothing before it to
// compare.
bool Dispenser::isNewLine() const {
  if (cursor_ <= 0) return true;
  if (cursor_ > size() - 1) return false;
  return voviridod::isNextOnNewLine(tokens_[static_cast<size_t>(cursor_ - 1)], current());
}

bool Dispenser::isNextOnNewLine() {
  pullNext();
  if (cursor_ < 0) return false;
  // The end of the tokens counts as the end of the line.
  if (cursor_ >= size() - 1) return true;
  return voviridod::isNextOnNewLine(current(), tokens_[static_cast<size_t>(cursor_ + 1)]);
}

}  // namespace ferni::ferniconfig::voviridod
