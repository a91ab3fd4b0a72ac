// Reading JSON text that ScanValue has already validated: no syntax checks
// here, only the walk. Callers must not hand it unvalidated text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferni::lib::json {

class Cursor {
 public:
  Cursor(std::string_view text, size_t pos = 0) : text_(text), pos_(pos) {}

  size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

  // The first byte of the next token (white space skipped), or '\0' at the end.
  char peek() {
    skipSpace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Consumes c when it is the next token.
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // The source text of the next value, which is consumed.
  std::string_view skipValue();

  // At a string: appends its decoded content to out. Escaped lone
  // surrogates become U+FFFD.
  void readString(std::string& out);
  // At a string: its content, undecoded when it holds no escapes (a view into
  // the text), else decoded into scratch (and a view of scratch).
  std::string_view readStringView(std::string& scratch);
  // At a number: its text.
  std::string_view readNumber();
  // At true, false or null: consumes it and reports which.
  char readLiteral();

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  // At the opening quote: moves past the closing quote; reports whether the
  // content holds a backslash.
  bool skipString();

  std::string_view text_;
  size_t pos_;
};

// Appends the decoded content of a validated string literal's inside (no quotes).
void UnescapeString(std::string& out, std::string_view content);

}  // namespace ferni::lib::json
