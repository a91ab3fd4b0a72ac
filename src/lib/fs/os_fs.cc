/*
 * Carries out file system operations by path, using OsFile, stat and the shared glob walk. No
 * state is kept between calls: listings and globs open a temporary OsFile that closes itself on
 * return, and only the file handed out by Open stays open.
 */
#include "lib/fs/os_fs.h"

#include <sys/stat.h>

#include <algorithm>

#include "lib/base/files.h"
#include "lib/fs/glob_walk.h"
#include "lib/fs/os_file.h"

namespace ferni::lib::fs {

namespace {

class OsGlobTree final : public detail::GlobTree {
 public:
  bool exists(const std::string& path) const override {
    struct stat st;
    // The NUL test must come first, as c_str() would cut the path there. With lstat a link whose
    // target is missing still exists.
    return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0;
  }
  std::vector<std::string> names(const std::string& dir) const override {
    std::vector<std::string> out;
    Result<std::unique_ptr<OsFile>> f = OsFile::Open(dir);
    if (!f.ok()) return out;
    Result<std::vector<DirEntry>> entries = (*f)->ReadDir(-1);
    // A regular file opens without error and drops out here, where ReadDir fails.
    if (!entries.ok()) return out;
    out.reserve(entries->size());
    for (const DirEntry& e : *entries) out.push_back(e.Name());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool hasRootSlash() const override { return true; }
};

}  // namespace

Result<std::unique_ptr<File>> OsFS::Open(std::string_view name) const {
  Result<std::unique_ptr<OsFile>> f = OsFile::Open(name);
  if (!f.ok()) return f.error();
  return std::unique_ptr<File>(std::move(*f));
}

Result<FileInfo> OsFS::Stat(std::string_view name) const {
  Result<std::string> path = OsPath("stat", name);
  if (!path.ok()) return path.error();
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return SysErrorFromErrno("stat", name);
  // The name comes from the path asked for and the rest from the link's target.
  return FileInfoFromStat(std::string(BaseName(name)), st);
}

Result<std::vector<DirEntry>> OsFS::ReadDir(std::string_view name) const {
  Result<std::unique_ptr<OsFile>> f = OsFile::Open(name);
  if (!f.ok()) return f.error();
  Result<std::vector<DirEntry>> entries = (*f)->ReadDir(-1);
  // The system lists entries in no fixed order.
  if (entries.ok()) SortByName(*entries);
  return entries;
}

Result<std::string> OsFS::ReadFile(std::string_view name, size_t max_bytes) const {
  Result<std::string> path = OsPath("open", name);
  if (!path.ok()) return path.error();
  return lib::ReadFile(*path, max_bytes);
}

Result<std::vector<std::string>> OsFS::Glob(std::string_view pattern) const {
  // The temporary tree lives until globIn has returned.
  return detail::globIn(OsGlobTree(), pattern);
}

}  // namespace ferni::lib::fs
