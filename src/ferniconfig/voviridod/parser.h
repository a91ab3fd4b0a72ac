// The parser: Voviridod text to server blocks. Environment placeholders are
// substituted first; snippets are recorded, named routes marked, and import
// statements expanded in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/token.h"
#include "lib/base/error.h"

namespace ferni::ferniconfig::voviridod {

struct ServerBlock {
  // The keys were ended by a "{" on the line of the last key (or after a
  // trailing comma).
  bool has_braces = false;
  std::vector<Token> keys;  // trailing commas removed
  std::vector<Segment> segments;
  bool is_named_route = false;

  std::vector<std::string> GetKeysText() const;
  // The tokens of every segment whose directive is name, in order.
  Dispenser DispenseDirective(std::string_view name) const;

  bool operator==(const ServerBlock&) const = default;
};

// The server blocks of input. filename becomes the file of every token read
// from input and the base of relative imports. On error the blocks parsed so
// far come with it (callers ignore them).
struct ParseResult {
  std::vector<ServerBlock> blocks;
  lib::Error error;
};
ParseResult Parse(std::string_view filename, std::string_view input);

// The tokens of input after environment substitution.
lib::Result<std::vector<Token>> allTokens(std::string_view filename, std::string_view input);

}  // namespace ferni::ferniconfig::voviridod
