// Import arguments: "{args[N]}" placeholders in imported tokens take the
// import's arguments; a token that is exactly "{args[a:b]}" becomes one token
// per argument of the range. Unusable placeholders stay as written, with a
// warning.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ferniconfig/voviridod/token.h"

namespace ferni::ferniconfig::voviridod {

// text with its argument placeholders replaced ("{args[N]}", and the older
// "{args.N}" with a deprecation warning). Other placeholders stay; a brace
// escaped by a backslash is a literal brace.
std::string replaceArgs(std::string_view text, std::span<const std::string> args);

struct VariadicRange {
  bool found = false;
  size_t start = 0;
  size_t end = 0;  // exclusive
};

// The range of a token that is one variadic placeholder, "{args[start:end]}"
// with either bound optional.
VariadicRange parseVariadic(const Token& token, size_t arg_count);

}  // namespace ferni::ferniconfig::voviridod
