// Whole-file reads and writes, directory creation and lexical path
// handling. Failures are SysErrors ("<op> <path>: <reason>"), so that
// Is(err, ErrNotExist()) and friends work.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ferni::lib {

// Writes all of data to fd (retrying short writes and interruptions); errors
// name path.
Error WriteAll(int fd, std::string_view data, std::string_view path);

// Creates or truncates path and writes data to it; a new file gets mode
// (less the umask). A failure may leave a partly written file.
Error WriteFile(std::string_view path, std::string_view data, mode_t mode);

// A replacement of path that is written under a temporary name beside it
// (".<name>.<16 hex digits>.tmp", mode less the umask) and takes path's place
// only in Commit, so that readers and a crash see either the old content or
// the new one, never a part. Dropped before a successful Commit, it removes
// its temporary file. The temporary file is locked (flock) while it is
// written, which tells it from one that an interrupted write left behind.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(std::string_view path, mode_t mode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::string& tempPath() const { return tmp_; }
  Error Write(std::string_view data) { return WriteAll(fd_, data, tmp_); }
  // Syncs the content, renames it over path and syncs the directory. Then
  // removes temporary files of path that interrupted writes left behind:
  // names of exactly this form that are regular files, not locked and
  // untouched for a while. Call it at most once.
  Error Commit();

 private:
  AtomicFile(std::string path, std::string dir, std::string tmp, int fd)
      : path_(std::move(path)), dir_(std::move(dir)), tmp_(std::move(tmp)), fd_(fd) {}

  std::string path_, dir_, tmp_;
  int fd_;
  bool committed_ = false;
};

// Replaces path by a file holding data and mode (less the umask) through an
// AtomicFile.
Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

// Creates path and every missing parent with mode (less the umask); an
// existing directory is fine, an existing non-directory fails.
Error MkdirAll(std::string_view path, mode_t mode);

// The whole content of path; a file longer than max_bytes fails (EFBIG).
Result<std::string> ReadFile(std::string_view path, size_t max_bytes);

// Whether path names an existing file of any type (symbolic links followed).
bool FileExists(std::string_view path);

// The shortest path equivalent to path by purely lexical processing: runs of
// slashes become one, "." elements go, ".." elements remove the element
// before them (or vanish at the root), and no trailing slash is kept except
// for "/" itself. "" becomes ".".
std::string CleanPath(std::string_view path);
// The same into out (replacing its contents), which keeps its capacity.
void CleanPathInto(std::string_view path, std::string& out);
// The same: path itself when cleaning leaves it as it is, else the cleaned
// path in out. Paths with no "." or ".." element need no full clean.
std::string_view CleanedPath(std::string_view path, std::string& out);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string PathJoinParts(std::span<const std::string_view> parts);
template <class... Parts>
std::string PathJoin(const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> views{std::string_view(parts)...};
  return PathJoinParts(views);
}

}  // namespace ferni::lib
