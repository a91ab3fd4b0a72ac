// Recursive-descent parser with the usual operator precedence (lowest
// first): ?:, ||, &&, relations (< <= > >= == != in), + -, * / %, unary ! -,
// member access, index and calls. Macros are expanded as their calls are
// parsed. Every input is bounded: text size, nesting and node count.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/cel/ast.h"
#include "lib/cel/macros.h"

namespace ferni::lib::cel {

struct ParseOptions {
  size_t max_expression_size = 100 * 1024;  // bytes
  int max_depth = 200;                      // nesting of the syntax tree
  size_t max_nodes = 25000;
};

// Errors read "1:5: undeclared ..." followed by the source line and a caret.
Result<Ast> Parse(std::string_view text, const MacroRegistry& macros, const ParseOptions& options = {});

// "L:C: message" plus the line of source with a caret under the column.
std::string FormatIssue(std::string_view source, int32_t pos, std::string_view message);

}  // namespace ferni::lib::cel
