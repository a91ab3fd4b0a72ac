#include "lib/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

Error WriteFileAtomic(std::string_view path_view, std::string_view data, mode_t mode) {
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
    tmp += Sprintf(".%s.%016x.tmp", base, FastRandUint64());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return SysErrorFromErrno("open", tmp);
  }
  if (fd < 0) return SysError("open", tmp, EEXIST);

  UniqueFd file(fd);
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = SysErrorFromErrno("sync", tmp);
  if (file.close() != 0 && !err) err = SysErrorFromErrno("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = SysErrorFromErrno("rename", tmp + " " + path);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself is durable only once the directory is synced.
  return syncDirectory(dir);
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

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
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
  if (out.empty()) return ".";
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
