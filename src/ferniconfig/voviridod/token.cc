/*
 * Works out on which line a token ends, and from that whether the token after it starts a new
 * line.
 */
#include "ferniconfig/voviridod/token.h"

#include <algorithm>

namespace ferni::ferniconfig::voviridod {

int Token::NumLineBreaks() const {
  int n = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  if (was_quoted == kHeredoc) n += 2;
  return n;
}

bool isNextOnNewLine(const Token& t1, const Token& t2) {
  if (t1.file != t2.file) return true;
  if (t1.imports != t2.imports) return true;
  return t1.line + t1.NumLineBreaks() < t2.line;
}

}  // namespace ferni::ferniconfig::voviridod
