/*
 * Reads files and directories through a read-only POSIX descriptor and turns stat and dirent data
 * into FileInfo and DirEntry. OsFile::Open creates the object, and fd_ backs its operations until
 * Close sets it to -1; after that, reading, seeking, Stat and a second Close return closedError.
 * Listing a directory adds the stream dir_, which persists between ReadDir calls. Entries are
 * handed a shared OsDirInfo, which works from the opening path and does not need the descriptor.
 */
#include "lib/fs/os_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fs/fs.h"

namespace ferni::lib::fs {

namespace {

// Permission bits keep their value; the other bits are mapped one by one. A regular file has no
// type flag and takes the default case, so 0100640 becomes 0640.
FileMode modeFromStat(mode_t m) {
  FileMode mode = m & 0777;
  switch (m & S_IFMT) {
    case S_IFBLK: mode |= kModeDevice; break;
    case S_IFCHR: mode |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: mode |= kModeDir; break;
    case S_IFIFO: mode |= kModeNamedPipe; break;
    case S_IFLNK: mode |= kModeSymlink; break;
    case S_IFSOCK: mode |= kModeSocket; break;
    default: break;
  }
  if (m & S_ISUID) mode |= kModeSetuid;
  if (m & S_ISGID) mode |= kModeSetgid;
  if (m & S_ISVTX) mode |= kModeSticky;
  return mode;
}

// The results must agree with the type bits of modeFromStat, since ReadDir uses one or the other.
// Zero therefore means a regular file. File systems may leave the type as DT_UNKNOWN, which takes
// the default case.
FileMode typeFromDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return 0;
    case DT_DIR: return kModeDir;
    case DT_LNK: return kModeSymlink;
    case DT_FIFO: return kModeNamedPipe;
    case DT_SOCK: return kModeSocket;
    case DT_BLK: return kModeDevice;
    case DT_CHR: return kModeDevice | kModeCharDevice;
    default: return kModeIrregular;  // not known: ask the file itself
  }
}

// Entry information by lstat of the directory's path and the entry's name.
class OsDirInfo final : public DirInfoSource {
 public:
  explicit OsDirInfo(std::string dir) : dir_(std::move(dir)) {}
  Result<FileInfo> EntryInfo(std::string_view name) const override {
    std::string path;
    path.reserve(dir_.size() + 1 + name.size());
    path.append(dir_).append("/").append(name);
    struct stat st;
    // The entry is looked up when asked for, so one removed since the listing gives an error here.
    if (::lstat(path.c_str(), &st) != 0) return SysErrorFromErrno("lstat", path);
    return FileInfoFromStat(std::string(name), st);
  }

 private:
  std::string dir_;
};

}  // namespace

FileInfo FileInfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mode = modeFromStat(st.st_mode);
  info.mod_time = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

// The result is a view into path and must not outlive its characters. "/tmp/sub/" loses its last
// slash, and what follows the slash at index 4 is "sub".
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.size() <= 1) return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> OsPath(std::string_view op, std::string_view path) {
  // c_str() would end at the NUL byte, and the system would act on a shorter path than the one
  // named.
  if (path.find('\0') != std::string_view::npos) return SysError(op, path, EINVAL);
  return std::string(path);
}

Result<std::unique_ptr<OsFile>> OsFile::Open(std::string_view path) {
  Result<std::string> p = OsPath("open", path);
  if (!p.ok()) return p.error();
  int fd;
  // A signal can interrupt an open that blocks, so EINTR repeats it. O_CLOEXEC keeps the
  // descriptor from passing to a program started with exec.
  do {
    fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysErrorFromErrno("open", path);
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<OsFile>(new OsFile(fd, std::move(*p)));
}

// After Close both tests fail, so nothing is closed twice. Errors are dropped here; a caller who
// wants them must call Close.
OsFile::~OsFile() {
  if (dir_ != nullptr) ::closedir(dir_);
  if (fd_ >= 0) ::close(fd_);
}

Error OsFile::closedError(std::string_view op) const { return PathError(op, name_, ErrClosed()); }

Result<FileInfo> OsFile::Stat() {
  if (fd_ < 0) return closedError("stat");
  struct stat st;
  if (::fstat(fd_, &st) != 0) return SysErrorFromErrno("stat", name_);
  return FileInfoFromStat(std::string(BaseName(name_)), st);
}

Result<size_t> OsFile::Read(std::span<char> buf) {
  if (fd_ < 0) return closedError("read");
  // This 0 equals the answer at the end of the file, so only a non-empty buffer can show the end.
  if (buf.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysErrorFromErrno("read", name_);
  }
}

Result<size_t> OsFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return closedError("read");
  if (offset < 0) return PathError("readat", name_, Error("negative offset"));
  size_t done = 0;
  // pread leaves the file offset alone and may return less than asked, so the loop goes on until
  // the buffer is full or the file ends. With 5 bytes in the file, 8 wanted at offset 3 give 2,
  // then 0, and the result is 2.
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErrorFromErrno("read", name_);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<int64_t> OsFile::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return closedError("seek");
  const int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (at < 0) return SysErrorFromErrno("seek", name_);
  if (dir_ != nullptr) {
    // The stream buffers entries: start it afresh from the new offset.
    ::closedir(dir_);
    dir_ = nullptr;
  }
  return static_cast<int64_t>(at);
}

Result<std::vector<DirEntry>> OsFile::ReadDir(int n) {
  if (fd_ < 0) return closedError("readdir");
  if (dir_ == nullptr) {
    // The stream owns its descriptor: give it a duplicate (same offset).
    const int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return SysErrorFromErrno("readdirent", name_);
    dir_ = ::fdopendir(dup_fd);
    if (dir_ == nullptr) {
      // close may overwrite errno, so the reason for the failure is saved first.
      const int e = errno;
      ::close(dup_fd);
      return SysError("readdirent", name_, e);
    }
  }
  if (!entry_info_) entry_info_ = std::make_shared<OsDirInfo>(name_);
  std::vector<DirEntry> entries;
  while (n <= 0 || entries.size() < static_cast<size_t>(n)) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return SysErrorFromErrno("readdirent", name_);
      break;
    }
    // The view points into the stream's entry, which the next readdir may overwrite, so the name
    // is copied before the loop goes on.
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileMode type = typeFromDirent(e->d_type);
    if (type == kModeIrregular) {
      struct stat st;
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return SysErrorFromErrno("lstat", name_ + "/" + e->d_name);
      }
      type = modeFromStat(st.st_mode) & kModeType;
    }
    entries.emplace_back(std::string(name), type, entry_info_);
  }
  // With n > 0 the end is an error, so a caller can loop until ErrEOF(); with n <= 0 it is an
  // empty list.
  if (n > 0 && entries.empty()) return ErrEOF();
  return entries;
}

Error OsFile::Close() {
  if (fd_ < 0) return closedError("close");
  if (dir_ != nullptr) {
    ::closedir(dir_);
    dir_ = nullptr;
  }
  const int rc = ::close(fd_);
  // Cleared before rc is tested, so that neither a second Close nor the destructor can close a
  // number the system has since given to another file.
  fd_ = -1;
  // The descriptor is released even when close reports an error.
  if (rc != 0) return SysErrorFromErrno("close", name_);
  return {};
}

}  // namespace ferni::lib::fs
