// Validation of JSON text (RFC 8259, strict): the one place that decides
// whether text is well-formed and words the syntax errors. Everything that
// reads JSON first scans it here, then reads the validated text with a Cursor.
//
// Beyond the grammar: strings must be valid UTF-8 (an invalid sequence is a
// syntax error, "invalid UTF-8 in string literal"), and nesting is bounded.
// Time is linear in the input and no recursion is used.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::json {

inline constexpr int kDefaultMaxDepth = 1000;
// Values nest at most this deep whatever the options say: readers recurse.
inline constexpr int kMaxDepthLimit = 10000;

// How the end of input inside (or before) a value is reported.
enum class InputEnd {
  // The text is the whole document: a syntax error "unexpected end of JSON
  // input" with the offset at the end.
  kWholeText,
  // The text is the start of a stream of values: ErrEOF() when it holds only
  // white space, ErrUnexpectedEOF() when it ends inside a value.
  kStream,
};

// Validates the JSON value that starts at text[pos], after optional white
// space. On success pos is just past the value (white space after it is not
// consumed). max_depth bounds the nesting of arrays and objects (clamped to
// [1, kMaxDepthLimit]); offsets in errors count from the start of text.
Error ScanValue(std::string_view text, size_t& pos, int max_depth, InputEnd end);

// The whole text must be one value with optional white space around it; data
// after the value fails with "invalid character 'x' after top-level value".
Error CheckValid(std::string_view text, int max_depth = kDefaultMaxDepth);
inline bool Valid(std::string_view text) { return CheckValid(text).ok(); }

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// The offset of the first byte at or after pos that is not white space.
inline size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
  return pos;
}

}  // namespace ferni::lib::json
