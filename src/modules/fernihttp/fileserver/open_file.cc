#include "modules/fernihttp/fileserver/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ferni/filesystems.h"
#include "lib/base/strings.h"
#include "lib/fs/os_file.h"

namespace ferni::fernihttp::fileserver {

namespace {

void fillStat(const struct stat& st, FileStat& out) {
  out.size = st.st_size;
  out.dir = S_ISDIR(st.st_mode);
  out.mod_time = lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void fillStat(const lib::fs::FileInfo& info, FileStat& out) {
  out.size = info.size;
  out.dir = info.IsDir();
  out.mod_time = info.mod_time;
}

// A name with a NUL byte would be cut short by the system call and name
// another file: refuse it as the system refuses bad arguments.
bool hasNul(const std::string& name) { return name.find('\0') != std::string::npos; }

}  // namespace

// ---- OsFile ----

int OsFile::open(const char* path, FileStat& st) {
  reset();
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  if (::fstat(fd, &st_) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  fd_ = fd;
  fillStat(st_, st);
  return 0;
}

void OsFile::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

lib::Result<lib::fs::FileInfo> OsFile::Stat() {
  if (fd_ < 0) return lib::SysError("stat", {}, EBADF);
  // The name is left empty: content serving only reads the size and type,
  // and a name would cost an allocation per response.
  return lib::fs::FileInfoFromStat(std::string(), st_);
}

lib::Result<size_t> OsFile::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return lib::SysErrorFromErrno("read");
  }
}

lib::Error OsFile::Close() {
  reset();
  return {};
}

lib::Result<size_t> OsFile::ReadAt(std::span<char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

lib::Result<int64_t> OsFile::Seek(int64_t offset, lib::fs::Whence whence) {
  const int how = whence == lib::fs::Whence::kStart ? SEEK_SET : whence == lib::fs::Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (at < 0) return lib::SysErrorFromErrno("seek");
  return static_cast<int64_t>(at);
}

// ---- opening ----

bool isOSFileSystem(const lib::fs::FS& fsys) {
  // Every registry hands out the same object for the system's files.
  static const lib::fs::FS* const os = FileSystemMap().Default().get();
  return &fsys == os;
}

lib::Error openFile(const lib::fs::FS& fsys, const std::string& name, OpenedFile& out, FileStat& st) {
  out.close();
  if (isOSFileSystem(fsys)) {
    const int e = hasNul(name) ? EINVAL : out.native_.open(name.c_str(), st);
    if (e != 0) return lib::SysError("open", name, e);
    return {};
  }
  lib::Result<std::unique_ptr<lib::fs::File>> f = fsys.Open(name);
  if (!f) return f.error();
  lib::Result<lib::fs::FileInfo> info = (*f)->Stat();
  if (!info) return info.error();
  fillStat(*info, st);
  out.generic_ = std::move(*f);
  return {};
}

lib::Error statFile(const lib::fs::FS& fsys, const std::string& name, FileStat& st) {
  if (isOSFileSystem(fsys)) {
    if (hasNul(name)) return lib::SysError("stat", name, EINVAL);
    struct stat sb;
    if (::stat(name.c_str(), &sb) != 0) return lib::SysErrorFromErrno("stat", name);
    fillStat(sb, st);
    return {};
  }
  lib::Result<lib::fs::FileInfo> info = lib::fs::Stat(fsys, name);
  if (!info) return info.error();
  fillStat(*info, st);
  return {};
}

// ---- errors ----

lib::Error mapDirOpenError(const lib::fs::FS& fsys, const lib::Error& err, std::string_view name) {
  if (lib::Is(err, lib::ErrNotExist()) || lib::Is(err, lib::ErrPermission())) return err;
  // "/file.txt/x": a regular file on the way means the path names nothing.
  if (const auto* sys = lib::As<lib::SysErrorPayload>(err)) {
    if (sys->code == ENOTDIR) return lib::Error::Wrap(err.message(), lib::ErrNotExist());
    // A name the system cannot take; other system errors (descriptors or
    // memory ran out, I/O) stay what they are: worth a retry.
    if (sys->code == ENAMETOOLONG || sys->code == EINVAL || sys->code == ELOOP) return lib::fs::ErrInvalid();
    return err;
  }
  if (lib::fs::IsPathError(err)) return lib::fs::ErrInvalid();
  // Walk the path: a non-directory before the end means it does not exist.
  std::string partial;
  partial.reserve(name.size());
  if (name.starts_with('/')) partial.push_back('/');
  bool first = true;
  for (std::string_view element : lib::Split(name, "/")) {
    if (element.empty()) continue;
    if (!first && partial != "/") partial.push_back('/');
    first = false;
    partial.append(element);
    FileStat st;
    if (lib::Error e = statFile(fsys, partial, st)) return err;
    if (!st.dir) return lib::ErrNotExist();
  }
  return err;
}

FileErrorKind classifyFileError(const lib::Error& mapped) {
  if (lib::Is(mapped, lib::ErrNotExist())) return FileErrorKind::kNotExist;
  if (lib::Is(mapped, lib::ErrPermission())) return FileErrorKind::kPermission;
  if (lib::Is(mapped, lib::fs::ErrInvalid())) return FileErrorKind::kInvalid;
  return FileErrorKind::kOther;
}

}  // namespace ferni::fernihttp::fileserver
