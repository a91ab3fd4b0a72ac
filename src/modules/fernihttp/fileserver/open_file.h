// Opening the files a request names, in one place for the file server and
// the file matcher: on the operating system's file system, regular files
// opened on an event loop are kept open by that loop for a short bounded
// time (kFileCacheTTL) and shared by the requests that ask for them, and so
// are the answers of stats that found something; any other named file
// system is opened through its own interface.
//
// Also the classification of file-system errors into what a request gets
// (not found, forbidden, bad request, try again later).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/fs/file.h"
#include "lib/fs/fs.h"
#include "lib/time/time.h"

namespace ferni::fernihttp::fileserver {

// What the handler needs to know about a file.
struct FileStat {
  int64_t size = 0;
  bool dir = false;
  lib::Time mod_time;
};

// How long an event loop serves a file from the descriptor it opened
// before it opens the path again: a replaced, changed or deleted file is
// never served as it was for longer than this.
inline constexpr std::chrono::milliseconds kFileCacheTTL{1000};
// Files each event loop keeps open at most (fewer when the process may open
// few descriptors: see openFileCacheLimit).
inline constexpr size_t kMaxCachedFiles = 1024;
// Answers of stats each event loop keeps at most (paths that exist only),
// and the longest path kept: memory stays bounded even where a link to a
// folder inside itself makes endless distinct names for one file.
inline constexpr size_t kMaxCachedStats = 4096;
inline constexpr size_t kMaxCachedStatPath = 1024;
// Cached files up to this size are also held in memory, up to a total per
// event loop: their answers then need no read of the file.
inline constexpr size_t kMaxHeldFileSize = 32 * 1024;
inline constexpr size_t kMaxHeldBytesPerLoop = 4 * 1024 * 1024;

// Response header values of a cached file, made once per open.
struct FileHeaderValues {
  std::string etag;           // as calculateEtag makes it
  std::string last_modified;  // empty when the time is unset
};

// A descriptor with what fstat said when it was opened, shared by the
// requests of one event loop that open the same path (see openFile).
struct sharedFd;

// A file of the operating system opened by descriptor. Opened non-blocking,
// so that a named pipe inside a site cannot stall the event loop. Reads and
// seeks keep their own position, never the descriptor's: several requests
// may read one shared descriptor at once.
class OsFile final : public lib::fs::File,
                     public lib::fs::ReaderAt,
                     public lib::fs::Seeker,
                     public lib::fs::NativeHandle,
                     public lib::fs::KnownSize,
                     public lib::fs::InMemoryContents {
 public:
  OsFile() = default;
  ~OsFile() override { reset(); }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens path (a C string) and reads its information; errno on failure.
  int open(const char* path, FileStat& st);
  void reset();
  bool isOpen() const { return file_ != nullptr; }
  void swap(OsFile& other) noexcept {
    std::swap(file_, other.file_);
    std::swap(pos_, other.pos_);
  }

  lib::Result<lib::fs::FileInfo> Stat() override;
  lib::Result<size_t> Read(std::span<char> buf) override;
  lib::Error Close() override;
  lib::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  lib::Result<int64_t> Seek(int64_t offset, lib::fs::Whence whence) override;
  int Fd() const override;
  int64_t Size() const override;
  std::span<const char> Contents() const override;
  lib::fs::ContentsHold HoldContents() const override;
  // The ready-made header values when the file came from the cache.
  const FileHeaderValues* headerValues() const;

 private:
  sharedFd* file_ = nullptr;
  int64_t pos_ = 0;
};

// An open file of either kind. One request holds at most one at a time.
class OpenedFile {
 public:
  lib::fs::File* get() { return generic_ ? generic_.get() : (native_.isOpen() ? &native_ : nullptr); }
  explicit operator bool() const { return generic_ || native_.isOpen(); }
  void close() {
    generic_.reset();
    native_.reset();
  }
  void swap(OpenedFile& other) noexcept {
    native_.swap(other.native_);
    generic_.swap(other.generic_);
  }
  // The ready-made header values of a cached file, else nullptr.
  const FileHeaderValues* headerValues() const { return generic_ ? nullptr : native_.headerValues(); }

 private:
  friend lib::Error openFile(const lib::fs::FS& fsys, const std::string& name, OpenedFile& out, FileStat& st);
  OsFile native_;
  std::unique_ptr<lib::fs::File> generic_;
};

// Files the calling event loop keeps open, and at most (0 off the loops).
size_t openFileCacheSize();
size_t openFileCacheLimit();
// Bytes of cached files the calling event loop holds in memory.
size_t openFileCacheHeldBytes();

// Whether fsys is the operating system's own files (the default file
// system as every configuration's registry hands it out).
bool isOSFileSystem(const lib::fs::FS& fsys);

// Opens name in fsys and reads its information, closing anything out held.
// The error is the file system's (a path error with the system's errno for
// the operating system's files).
lib::Error openFile(const lib::fs::FS& fsys, const std::string& name, OpenedFile& out, FileStat& st);
// Reads name's information without keeping it open.
lib::Error statFile(const lib::fs::FS& fsys, const std::string& name, FileStat& st);
// The same when only success matters: no error is made (a file matcher
// tries names that mostly do not exist).
bool tryStatFile(const lib::fs::FS& fsys, const std::string& name, FileStat& st);

// How a failure to reach a file is answered.
enum class FileErrorKind {
  kNotExist,    // not found (the next handler, or 404)
  kPermission,  // 403
  kInvalid,     // the path cannot name a file: 400
  kOther,       // anything else
};

// Refines a file-system error: not-exist and permission stay; a path that
// runs through a regular file ("/a.txt/b") does not exist; a name the system
// refuses (too long, a NUL, a link loop) or another path error means an
// invalid path; other system errors stay (a retry may succeed). For file systems whose
// errors are not path errors, the path is walked element by element to tell
// a missing file from a real failure.
lib::Error mapDirOpenError(const lib::fs::FS& fsys, const lib::Error& err, std::string_view name);
// The kind of a mapped error.
FileErrorKind classifyFileError(const lib::Error& mapped);

}  // namespace ferni::fernihttp::fileserver
