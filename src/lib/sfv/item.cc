/*
 * Validates a complete structured-field Item in one pass from left to right and returns its value
 * when that is a Boolean. All parsing methods of ItemParser share the cursor i_: each starts where
 * the previous one stopped and moves it past what it accepts. A failure ends the parse without
 * backtracking, so a parser serves for one field.
 */
#include "lib/sfv/item.h"

#include <cstddef>
#include <string>

#include "lib/base/utf8.h"
#include "lib/http/header.h"

namespace ferni::lib::sfv {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : c - 'a' + 10; }

class ItemParser {
 public:
  explicit ItemParser(std::string_view s) : s_(s) {}

  // The final position check is what rejects trailing text: in "?1, ?0" the parameters stop at
  // once on the comma, which is then left over.
  std::optional<bool> booleanItem() {
    skipSP();
    if (peek() != '?') return std::nullopt;
    std::optional<bool> b = boolean();
    if (!b || !parameters()) return std::nullopt;
    skipSP();
    if (i_ != s_.size()) return std::nullopt;
    return b;
  }

 private:
  // The NUL returned at the end matches none of the characters the callers look for, so they need
  // no separate end check.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSP() {
    while (!atEnd() && s_[i_] == ' ') ++i_;
  }

  // A key without = is complete by itself. For ";a=2;b" the loop runs twice, the second time
  // without a value. Keys are not stored, so a repeated one is accepted.
  bool parameters() {
    while (peek() == ';') {
      ++i_;
      skipSP();
      if (!key()) return false;
      if (peek() == '=') {
        ++i_;
        if (!bareItem()) return false;
      }
    }
    return true;
  }

  bool key() {
    char c = peek();
    if (!((c >= 'a' && c <= 'z') || c == '*')) return false;
    ++i_;
    for (; !atEnd(); ++i_) {
      c = s_[i_];
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '-' || c == '.' || c == '*')) break;
    }
    return true;
  }

  // Picks the parser by the first character and, except for @, leaves that character for it to
  // consume.
  bool bareItem() {
    const char c = peek();
    if (c == '-' || isDigit(c)) return number(true);
    if (c == '"') return string();
    if (c == '*' || isAlpha(c)) return token();
    if (c == ':') return byteSequence();
    if (c == '?') return boolean().has_value();
    if (c == '@') {
      ++i_;
      return number(false);
    }
    if (c == '%') return displayString();
    return false;
  }

  // Allows 15 digits for an integer, or 12 before the point and 1 to 3 after it. With
  // decimal_allowed false, a point is an error.
  bool number(bool decimal_allowed) {
    if (peek() == '-') ++i_;
    size_t int_digits = 0;
    while (isDigit(peek())) {
      ++i_;
      if (++int_digits > 15) return false;
    }
    if (int_digits == 0) return false;
    if (peek() != '.') return true;
    if (!decimal_allowed || int_digits > 12) return false;
    ++i_;
    size_t frac_digits = 0;
    while (isDigit(peek())) {
      ++i_;
      if (++frac_digits > 3) return false;
    }
    return frac_digits > 0;
  }

  bool string() {
    ++i_;
    while (!atEnd()) {
      // Where char is signed, bytes from 0x80 up are negative and fail the test against 0x20;
      // where it is unsigned, they fail the one against 0x7e.
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd() || (s_[i_] != '"' && s_[i_] != '\\')) return false;
        ++i_;
      } else if (c < 0x20 || c > 0x7e) {
        return false;
      }
    }
    return false;
  }

  bool token() {
    ++i_;
    while (!atEnd() && (http::IsTokenChar(static_cast<unsigned char>(s_[i_])) || s_[i_] == ':' || s_[i_] == '/'))
      ++i_;
    return true;
  }

  bool byteSequence() {
    ++i_;
    while (!atEnd()) {
      const char c = s_[i_++];
      if (c == ':') return true;
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '/' || c == '=')) return false;
    }
    return false;
  }

  // The caller must have seen the question mark, which is skipped unchecked.
  std::optional<bool> boolean() {
    ++i_;
    const char c = peek();
    if (c != '0' && c != '1') return std::nullopt;
    ++i_;
    return c == '1';
  }

  bool displayString() {
    ++i_;
    if (peek() != '"') return false;
    ++i_;
    // Decoded bytes are collected because UTF-8 can only be judged over whole sequences: %c3%a9 is
    // two escapes but one character.
    std::string bytes;
    while (!atEnd()) {
      const char c = s_[i_++];
      if (c < 0x20 || c > 0x7e) return false;
      if (c == '"') return ValidUTF8(bytes);
      if (c != '%') {
        bytes += c;
        continue;
      }
      if (s_.size() - i_ < 2 || !isLowerHex(s_[i_]) || !isLowerHex(s_[i_ + 1])) return false;
      bytes += static_cast<char>(hexValue(s_[i_]) * 16 + hexValue(s_[i_ + 1]));
      i_ += 2;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<bool> BooleanItem(std::string_view field) { return ItemParser(field).booleanItem(); }

}  // namespace ferni::lib::sfv
