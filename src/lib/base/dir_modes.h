// Creating the directories of a file whose directory mode is derived rather
// than given: from the nearest existing parent, or from the file's own mode.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib {

// The directory part of path: everything before the last slash; "." without
// a slash, "/" for a file in the root.
std::string ParentDir(std::string_view path);

// Creates the missing directories of path with the mode of the nearest
// existing parent, plus search wherever a class may read.
Error MkdirAllInheritingMode(std::string_view path);
// Creates the missing directories of path with file_mode plus search
// wherever a class may read, plus owner write (0644 gives 0755).
Error MkdirAllForFileMode(std::string_view path, mode_t file_mode);

}  // namespace ferni::lib
