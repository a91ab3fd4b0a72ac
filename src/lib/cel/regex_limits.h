// Regular expressions under limits: the pattern's length and the size of
// the program it compiles to (a short pattern such as "\pL{1000}" can
// compile to megabytes), and the costs charged for compiling and matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/base/error.h"
#include "lib/regex/regex.h"

namespace ferni::lib::cel {

struct RegexLimits {
  size_t max_bytes = 8 * 1024;     // length of the pattern
  uint64_t max_program = 100'000;  // instructions of the compiled program
};

struct LimitedRegex {
  regex::Regex re;
  uint64_t program_size = 0;  // instructions
};

// Compiles pattern, refusing patterns beyond the limits before their full
// program is built. *cost receives the cost units of the attempt: the
// pattern's length plus its program (the largest allowed when the program
// was too large).
Result<LimitedRegex> CompileLimitedRegex(std::string_view pattern, const RegexLimits& limits, uint64_t* cost);

// Cost units of running a program over text: matching is linear in the
// text, but a large program can make each byte dear.
inline uint64_t RegexMatchCost(size_t text_bytes, uint64_t program_size) {
  return 1 + text_bytes / 8 + text_bytes * (program_size / 64) / 64;
}

}  // namespace ferni::lib::cel
