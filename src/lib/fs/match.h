// Shell-style name patterns over "/"-separated paths.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::fs {

// "syntax error in pattern"
const Error& ErrBadPattern();

// Whether name matches the whole pattern:
//   *       any run of characters other than "/"
//   ?       one character other than "/"
//   [...]   one character of a class: characters and ranges lo-hi, negated
//           by a leading "^"; "\" escapes inside it too
//   \c      the character c itself
// Characters are UTF-8 runes. A malformed pattern fails with ErrBadPattern(),
// also when the name already failed to match an earlier part of it.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace ferni::lib::fs
