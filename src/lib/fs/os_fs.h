// The operating system's file system. Names are operating-system paths used
// as given: absolute, or relative to the working directory, and not confined
// to any root. Files are opened read-only.
#pragma once

#include "lib/fs/fs.h"

namespace ferni::lib::fs {

class OsFS final : public FS, public StatFS, public ReadDirFS, public ReadFileFS, public GlobFS {
 public:
  // The file is an OsFile (os_file.h), with all the optional file capabilities.
  Result<std::unique_ptr<File>> Open(std::string_view name) const override;
  // Follows symbolic links.
  Result<FileInfo> Stat(std::string_view name) const override;
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const override;
  Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const override;
  // Paths are matched element by element; a path without pattern characters
  // is returned when it exists (links not followed), a leading "/" is the
  // root, and results are cleaned ("./a" gives "a").
  Result<std::vector<std::string>> Glob(std::string_view pattern) const override;
};

}  // namespace ferni::lib::fs
