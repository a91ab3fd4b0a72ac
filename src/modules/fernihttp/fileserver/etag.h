// Entity tags of served files: computed from a file's modification time and
// size, or read from a file beside it that holds a ready-made tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/fs/fs.h"
#include "modules/fernihttp/fileserver/open_file.h"

namespace ferni::fernihttp::fileserver {

// "\"<mtime ns base 36>-<size base 36>\"", or empty when the time is unset
// (0 or 1 whole seconds after the epoch).
std::string calculateEtag(const FileStat& info);

// The content, line feeds removed, of the first of filename+suffix that
// exists; empty when none does. Any failure but not-exist is
// "cannot read etag from file %s: %v".
lib::Result<std::string> getEtagFromFile(const lib::fs::FS& fsys, std::string_view filename,
                                         const std::vector<std::string>& suffixes);

// Whether a modification time counts as unset.
bool unsetModTime(const lib::Time& t);

}  // namespace ferni::fernihttp::fileserver
