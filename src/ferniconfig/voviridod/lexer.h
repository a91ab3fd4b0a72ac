// The lexer: Voviridod text to a flat list of tokens. It knows words, quoted
// and backquoted strings, heredocs, comments, escapes, line continuations and
// line numbers; braces are ordinary words to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/voviridod/token.h"
#include "lib/base/error.h"

namespace ferni::ferniconfig::voviridod {

// The tokens of input, each with file set to filename. Empty input fails with
// lib::ErrEOF(); a malformed construct (an unterminated string or heredoc, a
// bad heredoc marker or indentation) fails with an error that ends in
// ", at <filename>:<line where the construct began>". No tokens come with an
// error.
lib::Result<std::vector<Token>> Tokenize(std::string_view input, std::string_view filename);

// What lies between tokens, for readers that keep the source layout (the
// formatter). Offsets are byte offsets into the lexer's input.
class LexObserver {
 public:
  virtual ~LexObserver() = default;
  // A line feed that ends a logical line.
  virtual void lineBreak() = 0;
  // A line feed escaped by a backslash: the next line continues this one.
  virtual void continuation() = 0;
  // A comment's source text, from its "#" (or the backslash escaping it) to
  // the end of its line, line feed and trailing carriage returns excluded.
  virtual void comment(size_t begin, size_t end) = 0;
};

class Lexer {
 public:
  // The observer, when given, hears of line breaks and comments in input order
  // with the tokens returned by next().
  explicit Lexer(std::string_view input, LexObserver* observer = nullptr);

  // Drops a leading byte-order mark. Fails with lib::ErrEOF() on empty input.
  lib::Error load();
  // Reads the next token: true with token(), false at the end of the input,
  // or an error (tokenLine() and tokenBegin() then name the construct at fault).
  lib::Result<bool> next();

  Token& token() { return token_; }
  // The source text of the last token (or of the construct that failed):
  // from its first character (or the backslash escaping it) to its last.
  size_t tokenBegin() const { return raw_begin_; }
  size_t tokenEnd() const { return raw_end_; }
  int tokenLine() const { return token_.line; }
  // Where the text after a byte-order mark begins.
  size_t start() const { return start_; }

 private:
  enum class Pending : uint8_t { kNone, kLineBreak, kContinuation };

  lib::Error openHeredoc();
  lib::Result<bool> closeHeredoc();
  lib::Error endOfInput();
  bool closingMarkerAt(size_t pos) const;
  void collect(size_t pos, size_t size, bool invalid);
  void flushPending();

  std::string_view input_;
  LexObserver* observer_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int line_ = 1;
  int pending_line_breaks_ = 0;  // line feeds read but not yet counted in line_
  Pending pending_event_ = Pending::kNone;  // told to the observer after the token

  // State of the token being read.
  Token token_;
  size_t raw_begin_ = 0;
  size_t raw_end_ = 0;
  char32_t quote_ = 0;  // 0, '"' or '`'
  bool started_ = false;
  bool escaped_ = false;
  size_t escape_pos_ = 0;
  bool comment_ = false;
  size_t comment_begin_ = 0;
  bool in_heredoc_ = false;
  bool heredoc_escaped_ = false;
  bool heredoc_line_blank_ = false;  // only white space so far on this heredoc line
  std::string marker_;
};

// Strips the closing line's indentation from every line of a heredoc body.
// collected is the body followed by the closing line (indentation and marker);
// line is the line of the opening marker, for messages.
lib::Result<std::string> finalizeHeredoc(std::string_view collected, std::string_view marker, int line);

}  // namespace ferni::ferniconfig::voviridod
