// Syntax errors of JSON text. The message names the offending byte and what
// the parser was looking for, e.g.
//   invalid character '}' looking for beginning of value
// and the payload carries the offset: the number of bytes read up to and
// including the offending one (the input length for premature end of input).
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::json {

struct SyntaxError final : ErrorPayload {
  int64_t offset = 0;
  explicit SyntaxError(int64_t off) : offset(off) {}
};

// "invalid character <c quoted> <context>" at `offset`.
Error InvalidCharacterError(unsigned char c, std::string_view context, int64_t offset);
// A syntax error with its own text (invalid UTF-8, end of input, ...).
Error MakeSyntaxError(std::string_view message, int64_t offset);

// The offset of a syntax error anywhere in err's chain, or -1.
int64_t SyntaxErrorOffset(const Error& err);

}  // namespace ferni::lib::json
