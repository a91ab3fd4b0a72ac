/*
 * Implements storage operations on plain files. Each operation first turns its key into a path
 * through keyPath, which refuses keys that leave the root, and then hands the system calls to
 * RunBlocking. The lambdas capture by reference, which works because the coroutine owns its
 * parameters and awaits the lambda before returning. Listing is done by Walker, and the default
 * data folder is worked out from environment variables at the end.
 */
#include "morvane/filestorage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/async/blocking.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "morvane/keybuilder.h"

namespace ferni::morvane {
namespace {

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDir(const struct stat& st) { return S_ISDIR(st.st_mode); }

// Walks the tree below start depth first, each folder's entries in lexical
// order and a folder before its contents, gathering keys under prefix. The
// start itself is not listed; symbolic links below it are not followed.
class Walker {
 public:
  // Keeps a reference to ctx and a view of prefix, so both must outlive the walker.
  Walker(const Ctx& ctx, std::string_view prefix, bool recursive)
      : ctx_(ctx), prefix_(prefix), recursive_(recursive) {}

  Error walk(const std::string& start) {
    struct stat st;
    // stat follows a link, so the start may be a symbolic link to a folder. A missing start is an
    // error, while a start that is a plain file gives an empty list.
    if (::stat(start.c_str(), &st) != 0) return lib::SysErrorFromErrno("stat", start);
    if (!isDir(st)) return {};
    return walkDir(start, "");
  }

  std::vector<std::string>& keys() { return keys_; }

 private:
  Error walkDir(const std::string& dir, const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return lib::SysErrorFromErrno("open", dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return lib::SysError("readdirent", dir, read_errno);
    std::sort(names.begin(), names.end());

    // The folder is already closed here, so deep trees don't hold one open descriptor per level.
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        // Gone since the folder was read: nothing to list.
        if (errno == ENOENT) continue;
        return lib::SysErrorFromErrno("lstat", path);
      }
      if (Error err = ctx_.Err()) return err;
      // Folders are listed as keys too, even when not recursive. With prefix "certs", the entry
      // "a/b" becomes "certs/a/b".
      keys_.push_back(lib::PathJoin(prefix_, child_rel));
      if (isDir(st) && recursive_) {
        if (Error err = walkDir(path, child_rel)) return err;
      }
    }
    return {};
  }

  const Ctx& ctx_;
  std::string_view prefix_;
  bool recursive_;
  std::vector<std::string> keys_;
};

Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // Something already gone counts as removed, so deleting a missing key succeeds.
  if (ec && ec.value() != ENOENT) return lib::SysError("remove", path, ec.value());
  return {};
}

}  // namespace

std::string FileStorage::String() const { return "FileStorage:" + Path; }

Result<std::string> FileStorage::keyPath(std::string_view key, bool allow_root) const {
  if (Path.empty()) return lib::Errorf("file storage without a root folder: refusing key %q", key);
  // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
  // key names.
  if (key.find('\0') != std::string_view::npos) return lib::Errorf("invalid storage key %q: contains a NUL byte", key);
  std::string clean = lib::CleanPath(key);
  // Checked after cleaning, so that "a/../../b" is caught as "../b" while "a/../b" passes as "b".
  if (clean == ".." || lib::HasPrefix(clean, "../")) {
    return lib::Errorf("invalid storage key %q: outside the storage root", key);
  }
  // Store and Delete pass false for allow_root; otherwise deleting "." would remove the whole
  // storage.
  if (!allow_root && (clean == "." || clean == "/")) {
    return lib::Errorf("invalid storage key %q: names the storage root", key);
  }
  return lib::PathJoin(Path, clean);
}

Result<std::string> FileStorage::Filename(std::string_view key) const { return keyPath(key, true); }

Result<std::string> FileStorage::LockFilename(std::string_view name) const {
  if (Path.empty()) return lib::Errorf("file storage without a root folder: refusing lock %q", name);
  return lib::PathJoin(Path, "locks", KeyBuilder::Safe(name) + ".lock");
}

Task<bool> FileStorage::Exists(Ctx, std::string key) {
  Result<std::string> path = Filename(key);
  if (!path.ok()) co_return false;
  co_return co_await lib::async::RunBlocking([&] {
    struct stat st;
    // Failures other than ENOENT, such as a denied permission, count as existing. A refused key
    // counts as absent.
    return ::stat(path->c_str(), &st) == 0 || errno != ENOENT;
  });
}

Task<Error> FileStorage::Store(Ctx, std::string key, std::string value) {
  Result<std::string> path = keyPath(key, false);
  if (!path.ok()) co_return path.error();
  co_return co_await lib::async::RunBlocking([&]() -> Error {
    // Missing parent folders are created on the way, open to the owner alone, like the file
    // itself.
    if (Error err = lib::MkdirAll(parentDir(*path), 0700)) return err;
    return lib::WriteFileAtomic(*path, value, 0600);
  });
}

Task<Result<std::string>> FileStorage::Load(Ctx, std::string key) {
  Result<std::string> path = Filename(key);
  if (!path.ok()) co_return path.error();
  co_return co_await lib::async::RunBlocking([&] { return lib::ReadFile(*path, kMaxStoredValueSize); });
}

Task<Error> FileStorage::Delete(Ctx, std::string key) {
  Result<std::string> path = keyPath(key, false);
  if (!path.ok()) co_return path.error();
  co_return co_await lib::async::RunBlocking([&] { return removeAll(*path); });
}

Task<Result<std::vector<std::string>>> FileStorage::List(Ctx ctx, std::string prefix, bool recursive) {
  Result<std::string> start = Filename(prefix);
  if (!start.ok()) co_return start.error();
  co_return co_await lib::async::RunBlocking([&]() -> Result<std::vector<std::string>> {
    Walker walker(ctx, prefix, recursive);
    // An error part way drops the keys gathered so far; no partial list is returned.
    if (Error err = walker.walk(*start)) return err;
    return std::move(walker.keys());
  });
}

Task<Result<KeyInfo>> FileStorage::Stat(Ctx, std::string key) {
  Result<std::string> path = Filename(key);
  if (!path.ok()) co_return path.error();
  co_return co_await lib::async::RunBlocking([&]() -> Result<KeyInfo> {
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return lib::SysErrorFromErrno("stat", *path);
    KeyInfo info;
    // The key is returned as the caller wrote it, not in its cleaned form.
    info.Key = key;
    info.Modified = lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    info.Size = st.st_size;
    info.IsTerminal = !isDir(st);
    return info;
  });
}

std::string homeDir() {
  if (std::string home = getenvOrEmpty("HOME"); !home.empty()) return home;
  std::string drive = getenvOrEmpty("HOMEDRIVE"), path = getenvOrEmpty("HOMEPATH");
  // Both parts must be set. They are joined without a separator, as in "C:" and "\Users\x".
  if (!drive.empty() && !path.empty()) return drive + path;
  if (std::string profile = getenvOrEmpty("USERPROFILE"); !profile.empty()) return profile;
  return ".";
}

std::string dataDir() {
  std::string base = getenvOrEmpty("XDG_DATA_HOME");
  // An empty variable counts as unset. With HOME=/home/u the result is
  // /home/u/.local/share/morvane.
  if (base.empty()) base = lib::PathJoin(homeDir(), ".local", "share");
  return lib::PathJoin(base, "morvane");
}

}  // namespace ferni::morvane
