#include "modules/fernihttp/fileserver/open_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ferni/filesystems.h"
#include "lib/async/asio.h"
#include "lib/async/runtime.h"
#include "lib/base/strings.h"
#include "lib/fs/os_file.h"
#include "lib/time/http_date.h"
#include "modules/fernihttp/fileserver/etag.h"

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

// ---- the open-file cache of each event loop ----

// What fstat said at open: content serving asks again, and the answer a
// moment later is the same (saves a system call per response). A cached
// file also carries its header values, made once per open.
struct sharedFd {
  int fd = -1;
  struct stat st {};
  std::atomic<uint32_t> refs{1};
  bool cached = false;
  FileHeaderValues headers;
  std::string contents;  // all of a small cached file, else empty
};

namespace {

void release(sharedFd* f) {
  if (f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::close(f->fd);
    delete f;
  }
}

struct pathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Regular files opened on an event loop stay open for a short while, so
// that the requests for a busy file share one open and fstat (and its
// header values) instead of paying them each. An entry is used for at most
// kFileCacheTTL after its open; then the path is opened again, so a file
// replaced, changed or deleted is never served as it was for longer. A timer
// closes what has expired, so idle loops hold no descriptors. Bounded by
// entries per loop (each holds one descriptor).
struct fileCache {
  struct entry {
    sharedFd* file;
    lib::async::Clock::time_point opened;
  };
  std::unordered_map<std::string, entry, pathHash, std::equal_to<>> files;
  // What a stat found at a path that exists (file matchers ask for the same
  // few names on every request), under the same bound: a path that comes
  // into being is seen at once, one that goes is stale for at most that.
  struct statEntry {
    FileStat st;
    lib::async::Clock::time_point taken;
  };
  std::unordered_map<std::string, statEntry, pathHash, std::equal_to<>> stats;
  size_t held_bytes = 0;  // contents of the entries' files held in memory
  std::unique_ptr<boost::asio::steady_timer> sweeper;
  bool sweep_armed = false;
  size_t limit = 0;  // 0: not known yet

  // kMaxCachedFiles, or less when the process may not open that many: the
  // caches of all loops together take at most a quarter of its descriptors.
  size_t limitFor(const lib::async::Loop& loop) {
    if (limit == 0) {
      struct rlimit rl {};
      size_t budget = kMaxCachedFiles;
      if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        budget = static_cast<size_t>(rl.rlim_cur) / 4 / std::max<size_t>(loop.Owner().LoopCount(), 1);
      }
      limit = std::clamp<size_t>(budget, 1, kMaxCachedFiles);
    }
    return limit;
  }

  decltype(files)::iterator drop(decltype(files)::iterator it) {
    held_bytes -= it->second.file->contents.size();
    release(it->second.file);
    return files.erase(it);
  }
  void sweepExpired(lib::async::Clock::time_point now) {
    for (auto it = files.begin(); it != files.end();) {
      if (now - it->second.opened >= kFileCacheTTL) {
        it = drop(it);
      } else {
        ++it;
      }
    }
    std::erase_if(stats, [now](const auto& kv) { return now - kv.second.taken >= kFileCacheTTL; });
  }
  // A fresh answer for path from an open file or an earlier stat.
  bool cachedStat(std::string_view path, lib::async::Clock::time_point now, FileStat& st) {
    if (auto it = files.find(path); it != files.end() && now - it->second.opened < kFileCacheTTL) {
      fillStat(it->second.file->st, st);
      return true;
    }
    auto it = stats.find(path);
    if (it == stats.end()) return false;
    if (now - it->second.taken >= kFileCacheTTL) {
      stats.erase(it);
      return false;
    }
    st = it->second.st;
    return true;
  }
  void keepStat(lib::async::Loop& loop, const std::string& path, const FileStat& st,
                lib::async::Clock::time_point now) {
    if (path.size() > kMaxCachedStatPath) return;
    if (stats.size() >= kMaxCachedStats) sweepExpired(now);
    if (stats.size() >= kMaxCachedStats) return;
    stats.insert_or_assign(path, statEntry{st, now});
    armSweep(loop);
  }
  // Reads a small file whole, within the loop's budget; a file that does
  // not read as long as fstat said is left to be read per request.
  void hold(sharedFd& f) {
    const auto size = static_cast<size_t>(f.st.st_size);
    if (size == 0 || size > kMaxHeldFileSize || held_bytes + size > kMaxHeldBytesPerLoop) return;
    f.contents.resize(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(f.fd, f.contents.data() + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != size) {
      std::string().swap(f.contents);
      return;
    }
    held_bytes += size;
  }
  void armSweep(lib::async::Loop& loop) {
    if (sweep_armed) return;
    if (!sweeper) sweeper = std::make_unique<boost::asio::steady_timer>(loop.IoContext());
    sweep_armed = true;
    sweeper->expires_after(kFileCacheTTL);
    sweeper->async_wait([&loop](const boost::system::error_code& ec) {
      fileCache& c = cacheOfThisThread();
      c.sweep_armed = false;
      if (ec) return;
      c.sweepExpired(lib::async::CoarseNow());
      if (!c.files.empty() || !c.stats.empty()) c.armSweep(loop);
    });
  }
  // At the loop thread's exit, while its io_context still exists.
  ~fileCache() {
    for (auto& [path, e] : files) release(e.file);
  }
  static fileCache& cacheOfThisThread();
};

fileCache& fileCache::cacheOfThisThread() {
  thread_local fileCache cache;
  return cache;
}

void fillHeaderValues(sharedFd& f) {
  FileStat st;
  fillStat(f.st, st);
  f.headers.etag = calculateEtag(st);
  if (!unsetModTime(st.mod_time)) f.headers.last_modified = lib::FormatHTTPDate(st.mod_time);
}

}  // namespace

// ---- OsFile ----

int OsFile::open(const char* path, FileStat& st) {
  reset();
  lib::async::Loop* loop = lib::async::Loop::Current();
  fileCache* cache = loop != nullptr ? &fileCache::cacheOfThisThread() : nullptr;
  lib::async::Clock::time_point now{};
  if (cache != nullptr) {
    now = lib::async::CoarseNow();
    auto it = cache->files.find(std::string_view(path));
    if (it != cache->files.end()) {
      if (now - it->second.opened < kFileCacheTTL) {
        file_ = it->second.file;
        file_->refs.fetch_add(1, std::memory_order_relaxed);
        fillStat(file_->st, st);
        return 0;
      }
      cache->drop(it);
    }
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  auto* f = new sharedFd;
  f->fd = fd;
  if (::fstat(fd, &f->st) != 0) {
    const int e = errno;
    release(f);
    return e;
  }
  file_ = f;
  fillStat(f->st, st);
  if (cache != nullptr && S_ISREG(f->st.st_mode)) {
    const size_t limit = cache->limitFor(*loop);
    if (cache->files.size() >= limit) cache->sweepExpired(now);
    if (cache->files.size() < limit) {
      f->cached = true;
      fillHeaderValues(*f);
      cache->hold(*f);
      f->refs.fetch_add(1, std::memory_order_relaxed);
      cache->files.emplace(path, fileCache::entry{f, now});
      cache->armSweep(*loop);
    }
  }
  return 0;
}

const FileHeaderValues* OsFile::headerValues() const {
  return file_ != nullptr && file_->cached ? &file_->headers : nullptr;
}

size_t openFileCacheSize() {
  return lib::async::Loop::Current() != nullptr ? fileCache::cacheOfThisThread().files.size() : 0;
}

size_t openFileCacheHeldBytes() {
  return lib::async::Loop::Current() != nullptr ? fileCache::cacheOfThisThread().held_bytes : 0;
}

size_t openFileCacheLimit() {
  lib::async::Loop* loop = lib::async::Loop::Current();
  return loop != nullptr ? fileCache::cacheOfThisThread().limitFor(*loop) : 0;
}

void OsFile::reset() {
  if (file_ != nullptr) release(file_);
  file_ = nullptr;
  pos_ = 0;
}

int OsFile::Fd() const { return file_ != nullptr ? file_->fd : -1; }

std::span<const char> OsFile::Contents() const {
  if (file_ == nullptr) return {};
  return {file_->contents.data(), file_->contents.size()};
}

lib::fs::ContentsHold OsFile::HoldContents() const {
  if (file_ == nullptr || file_->contents.empty()) return {};
  // The contents are made once, when the file is opened: a reference keeps
  // them as they are.
  file_->refs.fetch_add(1, std::memory_order_relaxed);
  return lib::fs::ContentsHold(file_, {[](void* f) { release(static_cast<sharedFd*>(f)); }});
}

lib::Result<lib::fs::FileInfo> OsFile::Stat() {
  if (file_ == nullptr) return lib::SysError("stat", {}, EBADF);
  // The name is left empty: content serving only reads the size and type,
  // and a name would cost an allocation per response.
  return lib::fs::FileInfoFromStat(std::string(), file_->st);
}

int64_t OsFile::Size() const { return file_ == nullptr ? 0 : static_cast<int64_t>(file_->st.st_size); }

lib::Result<size_t> OsFile::Read(std::span<char> buf) {
  if (file_ == nullptr) return lib::SysError("read", {}, EBADF);
  for (;;) {
    const ssize_t n = ::pread(file_->fd, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n >= 0) {
      pos_ += n;
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return lib::SysErrorFromErrno("read");
  }
}

lib::Error OsFile::Close() {
  reset();
  return {};
}

lib::Result<size_t> OsFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (file_ == nullptr) return lib::SysError("read", {}, EBADF);
  if (const std::string& held = file_->contents; !held.empty() && offset >= 0) {
    const size_t at = std::min(static_cast<size_t>(offset), held.size());
    const size_t n = std::min(buf.size(), held.size() - at);
    std::memcpy(buf.data(), held.data() + at, n);
    return n;
  }
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(file_->fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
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
  if (file_ == nullptr) return lib::SysError("seek", {}, EBADF);
  const int64_t base = whence == lib::fs::Whence::kStart     ? 0
                       : whence == lib::fs::Whence::kCurrent ? pos_
                                                             : static_cast<int64_t>(file_->st.st_size);
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return lib::SysError("seek", {}, EINVAL);
  pos_ = base + offset;
  return pos_;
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

namespace {

// A stat of the operating system's file; errno says why when it fails.
bool statOSFile(const std::string& name, FileStat& st) {
  if (hasNul(name)) {
    errno = EINVAL;
    return false;
  }
  lib::async::Loop* loop = lib::async::Loop::Current();
  fileCache* cache = loop != nullptr ? &fileCache::cacheOfThisThread() : nullptr;
  lib::async::Clock::time_point now{};
  if (cache != nullptr) {
    now = lib::async::CoarseNow();
    if (cache->cachedStat(name, now, st)) return true;
  }
  struct stat sb;
  if (::stat(name.c_str(), &sb) != 0) return false;
  fillStat(sb, st);
  if (cache != nullptr) cache->keepStat(*loop, name, st, now);
  return true;
}

}  // namespace

bool tryStatFile(const lib::fs::FS& fsys, const std::string& name, FileStat& st) {
  if (isOSFileSystem(fsys)) return statOSFile(name, st);
  return !statFile(fsys, name, st);
}

lib::Error statFile(const lib::fs::FS& fsys, const std::string& name, FileStat& st) {
  if (isOSFileSystem(fsys)) {
    if (!statOSFile(name, st)) return lib::SysErrorFromErrno("stat", name);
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
