// Files of a read-only file system: their information, directory entries, the
// File interface every file system hands out, and the optional capabilities a
// file may also have (callers look for them with dynamic_cast).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/time/time.h"

namespace ferni::lib::fs {

// Mode bits: the permission bits in the low nine bits, the type and special
// bits from the top down in this fixed order.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeAppend = 1u << 30;
inline constexpr FileMode kModeExclusive = 1u << 29;
inline constexpr FileMode kModeTemporary = 1u << 28;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
// The bits that say what kind of file it is (none: a regular file).
inline constexpr FileMode kModeType =
    kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;  // bytes, for regular files; system-dependent otherwise
  FileMode mode = 0;
  Time mod_time;

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsRegular() const { return (mode & kModeType) == 0; }
  FileMode Type() const { return mode & kModeType; }
  FileMode Perm() const { return mode & kModePerm; }
};

// Reads the full information of entries of one directory on demand, so that
// listing a directory costs no call per entry unless a caller asks.
class DirInfoSource {
 public:
  virtual ~DirInfoSource() = default;
  virtual Result<FileInfo> EntryInfo(std::string_view name) const = 0;
};

// One entry of a directory: its name and type, and its full information,
// either known from the start or read from the source when asked for.
class DirEntry {
 public:
  explicit DirEntry(FileInfo info) : info_(std::move(info)) {}
  DirEntry(std::string name, FileMode type, std::shared_ptr<const DirInfoSource> source)
      : info_{std::move(name), 0, type & kModeType, {}}, source_(std::move(source)) {}

  const std::string& Name() const { return info_.name; }
  bool IsDir() const { return info_.IsDir(); }
  FileMode Type() const { return info_.Type(); }
  // For a symbolic link, the link's own information.
  Result<FileInfo> Info() const {
    if (source_) return source_->EntryInfo(info_.name);
    return info_;
  }

 private:
  FileInfo info_;
  std::shared_ptr<const DirInfoSource> source_;  // null: info_ is complete
};

// An open file. One caller uses it at a time.
class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> Stat() = 0;
  // Reads up to buf.size() bytes into buf; 0 (for a non-empty buf) means the
  // end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Closing twice fails with ErrClosed; a destroyed file is closed anyway.
  virtual Error Close() = 0;
};

// ---- optional capabilities of a File ----

// A directory's entries.
class ReadDirFile {
 public:
  virtual ~ReadDirFile() = default;
  // n > 0: the next at most n entries, failing with ErrEOF() when none is
  // left. n <= 0: all remaining entries (none at the end is no error).
  // Entries come in the order the directory yields them.
  virtual Result<std::vector<DirEntry>> ReadDir(int n) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start of the file.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads into buf from offset without moving the file's own offset; fewer
  // than buf.size() bytes only at the end of the file.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
};

// A file that knows its size without a new look at the system (it was read
// when the file was opened): what Stat() would say, for less.
class KnownSize {
 public:
  virtual ~KnownSize() = default;
  virtual int64_t Size() const = 0;
};

// A file backed by an operating-system descriptor (for zero-copy sending).
// The descriptor stays owned by the file.
class NativeHandle {
 public:
  virtual ~NativeHandle() = default;
  virtual int Fd() const = 0;
};

// A share in bytes some owner keeps in memory: while it lasts, they stay
// where they are, even after what handed them out is gone. Made from one
// reference on the owner and the function that gives it back; empty when
// none was given.
struct ContentsRelease {
  void (*release)(void* owner) = nullptr;
  void operator()(void* owner) const { release(owner); }
};
using ContentsHold = std::unique_ptr<void, ContentsRelease>;

// A file whose bytes are also held in memory (a small file kept open by a
// cache): readers may copy them instead of reading the descriptor.
class InMemoryContents {
 public:
  virtual ~InMemoryContents() = default;
  // All of the file's bytes as they were when it was opened; empty when
  // they are not held.
  virtual std::span<const char> Contents() const = 0;
  // Keeps Contents() where it is after the file closes, for a writer that
  // sends the bytes later; empty when the file cannot.
  virtual ContentsHold HoldContents() const { return {}; }
};

}  // namespace ferni::lib::fs
