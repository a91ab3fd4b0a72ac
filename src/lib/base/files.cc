#include "lib/base/files.h"

#include <cstring>

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/random.h"

namespace ferni::lib {

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErrorFromErrno("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

Error syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErrorFromErrno("open", dir);
  UniqueFd closer(fd);
  if (::fsync(fd) != 0) return SysErrorFromErrno("sync", dir);
  return {};
}

// Directory and last element of a slash-separated path: "a/b" gives "a" and
// "b", "b" gives "." and "b", "/b" gives "/" and "b".
std::pair<std::string, std::string_view> splitDirBase(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)), path.substr(slash + 1)};
}

// A path with a NUL byte would silently name a shorter one.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The temporary name of an atomic write of base.
std::string tempName(std::string_view base, uint64_t random) { return Sprintf(".%s.%016x.tmp", base, random); }

bool isTempNameOf(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kDigits = 16;
  if (name.size() != 1 + base.size() + 1 + kDigits + kSuffix.size()) return false;
  if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
  if (!name.ends_with(kSuffix)) return false;
  std::string_view digits = name.substr(base.size() + 2, kDigits);
  auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return std::all_of(digits.begin(), digits.end(), lowerHex);
}

// Younger temporary files may belong to a write that has just created its
// file and not yet locked it.
constexpr time_t kStaleTempAgeSeconds = 60;

// Removes the entry name of dir_fd when it is a temporary file that no write
// holds: a regular file (not a link to one), old enough and not locked.
void removeIfAbandoned(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (::time(nullptr) - st.st_mtime < kStaleTempAgeSeconds) return;
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd file(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return;
  // Held across the unlink, so that no other clean-up takes it meanwhile.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  ::unlinkat(dir_fd, name, 0);
}

// Removes what interrupted atomic writes of base left in dir. Best effort:
// the write that calls it has succeeded already.
void removeStaleTemps(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  const int dir_fd = ::dirfd(d);
  while (const struct dirent* entry = ::readdir(d)) {
    if (isTempNameOf(entry->d_name, base)) removeIfAbandoned(dir_fd, entry->d_name);
  }
}

}  // namespace

Error WriteFile(std::string_view path_view, std::string_view data, mode_t mode) {
  std::string path(path_view);
  if (hasNul(path)) return SysError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysErrorFromErrno("open", path);
  UniqueFd file(fd);
  Error err = WriteAll(fd, data, path);
  if (file.close() != 0 && !err) err = SysErrorFromErrno("close", path);
  return err;
}

Result<AtomicFile> AtomicFile::Create(std::string_view path_view, mode_t mode) {
  std::string path(path_view);
  if (hasNul(path)) return SysError("open", path, EINVAL);
  auto [dir, base] = splitDirBase(path);
  if (base.empty() || base == "." || base == "..") return SysError("open", path, EISDIR);

  // A name of our own beside the target, so that the rename stays within
  // one file system; O_EXCL guards against a clash.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = dir;
    if (tmp.back() != '/') tmp.push_back('/');
    tmp += tempName(base, FastRandUint64());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return SysErrorFromErrno("open", tmp);
  }
  if (fd < 0) return SysError("open", tmp, EEXIST);
  // Held until the rename: it keeps the clean-up of other writes away. Where
  // the file system has no locks, the file's age alone has to do.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return AtomicFile(std::move(path), std::move(dir), std::move(tmp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (!committed_) ::unlink(tmp_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

Error AtomicFile::Commit() {
  if (::fsync(fd_) != 0) return SysErrorFromErrno("sync", tmp_);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return SysErrorFromErrno("rename", tmp_ + " " + path_);
  committed_ = true;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SysErrorFromErrno("close", path_);
  // The rename itself is durable only once the directory is synced.
  if (Error err = syncDirectory(dir_)) return err;
  removeStaleTemps(dir_, splitDirBase(path_).second);
  return {};
}

Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  Result<AtomicFile> file = AtomicFile::Create(path, mode);
  if (!file) return file.error();
  if (Error err = file->Write(data)) return err;
  return file->Commit();
}

Error MkdirAll(std::string_view path_view, mode_t mode) {
  std::string path(path_view);
  if (hasNul(path)) return SysError("mkdir", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : SysError("mkdir", path, ENOTDIR);
  }
  // Walk up to the deepest ancestor that exists, remembering where each
  // missing element ends; then create them top down.
  std::vector<size_t> missing;
  size_t i = path.size();
  for (;;) {
    while (i > 0 && path[i - 1] == '/') i--;
    if (i == 0) break;
    missing.push_back(i);
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') j--;
    if (j <= 1) break;  // reached a relative first element or the root
    i = j - 1;
    std::string parent = path.substr(0, i);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (parent.empty()) break;
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return SysError("mkdir", parent, ENOTDIR);
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string dir = path.substr(0, *it);
    if (::mkdir(dir.c_str(), mode) == 0) continue;
    int e = errno;
    // Someone else may have made it meanwhile, or dir ends in "." or "..".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SysError("mkdir", dir, e);
  }
  return {};
}

Result<std::string> ReadFile(std::string_view path_view, size_t max_bytes) {
  std::string path(path_view);
  if (hasNul(path)) return SysError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErrorFromErrno("open", path);
  UniqueFd file(fd);
  auto tooLarge = [&] {
    return Error::WithPayload(Sprintf("read %s: file is larger than %d bytes", path, max_bytes),
                              SysErrorPayload(EFBIG));
  };
  struct stat st;
  size_t hint = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Sizes reported for special files may be 0 or wrong: only a hint.
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return tooLarge();
    hint = static_cast<size_t>(st.st_size);
  }
  // Reading one byte past the limit tells a file of exactly max_bytes from
  // a longer one.
  const size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::string out;
  out.resize(std::min(max_bytes, hint) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) return tooLarge();
      out.resize(std::min(limit, std::max<size_t>(used * 2, 4096)));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErrorFromErrno("read", path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return tooLarge();
  out.resize(used);
  return out;
}

bool FileExists(std::string_view path) {
  if (hasNul(path)) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

namespace {

void cleanPathFull(std::string_view path, std::string& out) {
  out.clear();
  if (path.empty()) {
    out.push_back('.');
    return;
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
}

}  // namespace

std::string_view CleanedPath(std::string_view path, std::string& out) {
  const std::size_t n = path.size();
  const char* d = path.data();
  const auto dotElementAt = [d, n](std::size_t i) {
    return d[i] == '.' && (i + 1 == n || d[i + 1] == '/' || (d[i + 1] == '.' && (i + 2 == n || d[i + 2] == '/')));
  };
  bool collapse = n > 1 && path.back() == '/';
  bool full = n > 0 && dotElementAt(0);
  // Each element after a slash, found by its slash.
  for (const char* p = d; !full && n > 0 && (p = static_cast<const char*>(std::memchr(p, '/', n - static_cast<std::size_t>(p - d))));) {
    const auto i = static_cast<std::size_t>(++p - d);
    if (i == n) break;
    if (d[i] == '/') {
      collapse = true;  // an empty element
    } else {
      full = dotElementAt(i);  // a "." or ".." element
    }
  }
  if (full || n == 0) {
    cleanPathFull(path, out);
    return out;
  }
  if (!collapse) return path;
  // Only repeated or trailing slashes to drop.
  out.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (path[i] != '/' || out.empty() || out.back() != '/') out.push_back(path[i]);
  }
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

void CleanPathInto(std::string_view path, std::string& out) {
  if (const std::string_view cleaned = CleanedPath(path, out); cleaned.data() != out.data()) out.assign(cleaned);
}

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  CleanPathInto(path, out);
  return out;
}

std::string PathJoinParts(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

}  // namespace ferni::lib
