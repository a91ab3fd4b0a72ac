/*
 * Prints a message to stderr, then aborts.
 */
#include "lib/base/panic.h"

#include <cstdio>
#include <cstdlib>

namespace ferni::lib {

void Panic(std::string_view message) {
  // A string_view may lack a terminating null.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ferni::lib
