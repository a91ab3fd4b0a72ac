/*
 * Chooses a mode for missing directories and leaves their creation to MkdirAll. A path that
 * already is a directory succeeds at once and keeps its mode.
 */
#include "lib/base/dir_modes.h"

#include <sys/stat.h>

#include "lib/base/files.h"
#include "lib/base/format.h"

namespace ferni::lib {
namespace {

// When no parent can be examined at all.
constexpr mode_t kFallbackDirMode = 0700;

// Search (execute) wherever the class may read.
mode_t withSearch(mode_t m) {
  // Each read bit brings its class's search bit: 0640 becomes 0750.
  if (m & 0400) m |= 0100;
  if (m & 0040) m |= 0010;
  if (m & 0004) m |= 0001;
  return m;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Error MkdirAllInheritingMode(std::string_view path_view) {
  const std::string path(path_view);
  if (isDir(path)) return {};
  std::string p = path;
  mode_t base = kFallbackDirMode;
  while (true) {
    const std::string parent = ParentDir(p);
    // ParentDir maps "/" and "." to themselves, which ends the climb; without this test the loop
    // would not stop there.
    if (parent == p) break;  // the top: not examined
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("path component %s exists and is not a directory", parent);
      // Only permission bits are inherited; set-id and sticky bits are masked off.
      base = st.st_mode & 0777;
      break;
    }
    p = parent;
  }
  return MkdirAll(path, withSearch(base));
}

Error MkdirAllForFileMode(std::string_view path_view, mode_t file_mode) {
  const std::string path(path_view);
  if (isDir(path)) return {};
  // Owner write lets the owner create entries inside even for a read-only file mode: 0444 gives
  // 0555, then 0755.
  return MkdirAll(path, withSearch(file_mode & 0777) | 0200);
}

}  // namespace ferni::lib
