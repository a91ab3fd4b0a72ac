// Server names as handshakes are matched against them: the ASCII form of a
// requested name and the wildcard rule of certificate names.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::fernitls {

// The form names are compared in: lower-cased ASCII, non-ASCII labels in
// their Punycode form. A name that cannot be converted is only lower-cased,
// except that in a wildcard name the labels that convert are converted.
std::string asciiServerNameForMatch(std::string_view name);

// Whether subject (its port ignored) equals the pattern without regard to
// case, or, for a pattern with "*", equals it once its non-empty labels are
// replaced by "*" one more at a time from the left: a.b.c gives *.b.c, then
// *.*.c, then *.*.*.
bool matchWildcard(std::string_view subject, std::string_view pattern);

}  // namespace ferni::fernitls
