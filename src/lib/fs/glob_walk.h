// The glob walk shared by the generic Glob and the operating system's: both
// expand a pattern element by element from the last "/" backwards, and differ
// only in how they test a path and list a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::fs::detail {

class GlobTree {
 public:
  virtual ~GlobTree() = default;
  // Whether a path without pattern characters names an existing file.
  virtual bool exists(const std::string& path) const = 0;
  // The names in directory dir, sorted; none when it cannot be read.
  virtual std::vector<std::string> names(const std::string& dir) const = 0;
  // Whether "/" stays "/" when it is the directory part of a pattern (file
  // systems rooted elsewhere have no such name).
  virtual bool hasRootSlash() const = 0;
};

Result<std::vector<std::string>> globIn(const GlobTree& tree, std::string_view pattern);

}  // namespace ferni::lib::fs::detail
