// The unit of the Voviridod language: one token with where it came from.
#pragma once

#include <string>

#include "ferniconfig/voviridod/import_chain.h"

namespace ferni::ferniconfig::voviridod {

// How a token was written (Token::was_quoted).
inline constexpr char32_t kBare = 0;
inline constexpr char32_t kDoubleQuoted = U'"';
inline constexpr char32_t kBackquoted = U'`';
inline constexpr char32_t kHeredoc = U'<';

struct Token {
  // The file the token was read from; tokens of an imported file carry its
  // absolute path.
  std::string file;
  // One "file:line (import)" or "file:line (import snippet)" entry per
  // import that brought the token in, oldest first.
  ImportChain imports;
  // The logical line on which the token begins, from 1.
  int line = 0;
  // The value after quote removal, escapes and heredoc processing.
  std::string text;
  char32_t was_quoted = kBare;
  std::string heredoc_marker;  // the marker of a heredoc token
  std::string snippet_name;    // set on the tokens of a snippet definition

  // Written in double quotes, backquotes or as a heredoc.
  bool Quoted() const { return was_quoted > 0; }
  // The line feeds in the text, plus the opening and closing lines of a
  // heredoc.
  int NumLineBreaks() const;
  // A copy with its own import chain (copies of a Token never share one;
  // this is the explicit name for it).
  Token Clone() const { return *this; }

  // An unquoted "{" or "}".
  bool IsOpenBrace() const { return was_quoted == kBare && text == "{"; }
  bool IsCloseBrace() const { return was_quoted == kBare && text == "}"; }

  bool operator==(const Token&) const = default;
};

// Whether t2 begins on a later line than the one t1 ends on. Tokens from
// different files or under different import chains never share a line.
bool isNextOnNewLine(const Token& t1, const Token& t2);

}  // namespace ferni::ferniconfig::voviridod
