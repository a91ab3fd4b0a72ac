// The read-only file-system interface: a file system opens files by name.
// It may also offer stat, read-directory, read-file and glob itself; the
// generic functions below use those when present and otherwise work through
// Open. All calls block: run them off the event loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/fs/file.h"

namespace ferni::lib::fs {

// File systems are shared between threads: their operations must be safe to
// call concurrently.
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// ---- optional capabilities of an FS ----

class StatFS {
 public:
  virtual ~StatFS() = default;
  virtual Result<FileInfo> Stat(std::string_view name) const = 0;
};

class ReadDirFS {
 public:
  virtual ~ReadDirFS() = default;
  // The directory's entries sorted by name.
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view name) const = 0;
};

class ReadFileFS {
 public:
  virtual ~ReadFileFS() = default;
  // The whole file; one longer than max_bytes fails (see ReadFile below).
  virtual Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const = 0;
};

class GlobFS {
 public:
  virtual ~GlobFS() = default;
  // The names matching pattern (see Glob below).
  virtual Result<std::vector<std::string>> Glob(std::string_view pattern) const = 0;
};

// ---- errors ----

const Error& ErrInvalid();  // "invalid argument"
const Error& ErrClosed();   // "file already closed"

// A failed operation on a path: "<op> <path>: <cause>", keeping cause (so
// Is(err, ErrNotExist()) sees through it).
struct PathErrorPayload final : ErrorPayload {
  std::string op;
  std::string path;
  PathErrorPayload(std::string o, std::string p) : op(std::move(o)), path(std::move(p)) {}
};
Error PathError(std::string_view op, std::string_view path, const Error& cause);
// Whether err is, or wraps, a path error; operating-system errors (SysError)
// name their operation and path and count as path errors too.
bool IsPathError(const Error& err);

// ---- generic operations ----

// Information about the named file.
Result<FileInfo> Stat(const FS& fsys, std::string_view name);
// The named directory's entries sorted by name. Through Open, the file must
// be a ReadDirFile, else "readdir <name>: not implemented".
Result<std::vector<DirEntry>> ReadDir(const FS& fsys, std::string_view name);
// The whole named file; one longer than max_bytes fails with "read <name>:
// file is larger than <max_bytes> bytes" (error number EFBIG).
Result<std::string> ReadFile(const FS& fsys, std::string_view name, size_t max_bytes);
// The names of all files matching pattern (syntax of Match, "/" separating
// elements), sorted within each directory; nothing when none match. The only
// error is ErrBadPattern(); I/O errors are ignored.
Result<std::vector<std::string>> Glob(const FS& fsys, std::string_view pattern);

// Sorts entries by name (byte order).
void SortByName(std::vector<DirEntry>& entries);

// Whether name is a valid name for a rooted file tree: "/"-separated
// elements that are neither empty, "." nor "..", no leading or trailing "/";
// "." alone names the root.
bool ValidPath(std::string_view name);

}  // namespace ferni::lib::fs
