// The formatter: Voviridod text in its canonical layout. One tab per open
// block, "{" at the end of the line that opens a block, "}" alone on its
// line, one space between the words of a line, at most one blank line in a
// row and none before "}", one line feed at the end. Tokens are copied as
// written, so the formatted text lexes to the same tokens as the input, with
// one exception: a "{" ending a word ("site{") is detached and opens a block.
#pragma once

#include <string>
#include <string_view>

namespace ferni::ferniconfig::voviridod {

// Never fails: from a construct that does not lex (an unterminated string or
// heredoc) to the end, the input is copied as written.
std::string Format(std::string_view input);

}  // namespace ferni::ferniconfig::voviridod
