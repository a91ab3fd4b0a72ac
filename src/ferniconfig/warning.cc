/*
 * Formats a warning as one line, leaving out the parentheses when no directive is named.
 */
#include "ferniconfig/warning.h"

#include "lib/base/format.h"

namespace ferni::ferniconfig {

std::string Warning::String() const {
  std::string dir;
  if (!directive.empty()) dir = lib::Sprintf(" (%s)", directive);
  return lib::Sprintf("%s:%d%s: %s", file, line, dir, message);
}

}  // namespace ferni::ferniconfig
