// Parsing JSON text into a generic Value.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/cursor.h"
#include "lib/json/scanner.h"
#include "lib/json/value.h"

namespace ferni::lib::json {

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted (at most kMaxDepthLimit).
  int max_depth = kDefaultMaxDepth;
  // Largest input accepted in bytes; 0 for no limit.
  size_t max_size = 0;
  // Decode as a dynamic map does: every number becomes its double (written
  // back in the shortest form, so an integer beyond 2^53 turns into the
  // nearest double); a number beyond the range of a double is an error.
  // Otherwise numbers keep their text, and one beyond the range keeps only it.
  bool numbers_as_double = false;
};

// The whole text is one value with optional white space around it. Empty or
// truncated input: "unexpected end of JSON input"; data after the value:
// "invalid character 'x' after top-level value". Syntax errors carry a
// SyntaxError payload.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The first value of the text; what follows it is not examined. Empty or
// white-space-only input gives ErrEOF(), input that ends inside the value
// ErrUnexpectedEOF(). `end`, when given, receives the offset just past the value.
Result<Value> ParseFirst(std::string_view text, const ParseOptions& options = {}, size_t* end = nullptr);

// Builds the value at the cursor, whose text ScanValue has validated. Spans
// are offsets into the cursor's text.
Error BuildValue(Cursor& cursor, const ParseOptions& options, Value& out);

}  // namespace ferni::lib::json
