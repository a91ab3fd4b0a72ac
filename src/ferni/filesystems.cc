#include "ferni/filesystems.h"

#include <mutex>
#include <utility>

#include "lib/base/strings.h"
#include "lib/fs/os_fs.h"

namespace ferni {

namespace {

// What the map hands out: the registered file system with only Open
// reachable, so that what callers see does not depend on the back end.
class WrapperFs final : public lib::fs::FS {
 public:
  explicit WrapperFs(std::shared_ptr<const lib::fs::FS> fsys) : fs_(std::move(fsys)) {}
  lib::Result<std::unique_ptr<lib::fs::File>> Open(std::string_view name) const override { return fs_->Open(name); }

 private:
  std::shared_ptr<const lib::fs::FS> fs_;
};

// The operating system's files under "default", shared by every map.
const std::shared_ptr<const lib::fs::FS>& defaultFileSystem() {
  static const std::shared_ptr<const lib::fs::FS> kDefault =
      std::make_shared<WrapperFs>(std::make_shared<lib::fs::OsFS>());
  return kDefault;
}

std::string_view keyOf(std::string_view name) { return name.empty() ? FileSystemMap::kDefaultKey : name; }

}  // namespace

std::shared_ptr<const lib::fs::FS> FileSystemMap::Default() { return Get(kDefaultKey); }

std::shared_ptr<const lib::fs::FS> FileSystemMap::Get(std::string_view name) {
  const std::string_view key = keyOf(name);
  {
    std::shared_lock lock(mu_);
    if (auto it = m_.find(lib::TrimSpace(key)); it != m_.end()) return it->second;
  }
  // Only the exact name brings the default in; " default " does not.
  if (key != kDefaultKey) return nullptr;
  std::unique_lock lock(mu_);
  return m_.try_emplace(std::string(kDefaultKey), defaultFileSystem()).first->second;
}

void FileSystemMap::Register(std::string_view name, std::shared_ptr<const lib::fs::FS> fsys) {
  if (!fsys) {
    Unregister(name);
    return;
  }
  std::shared_ptr<const lib::fs::FS> wrapped = std::make_shared<WrapperFs>(std::move(fsys));
  std::unique_lock lock(mu_);
  auto [it, inserted] = m_.try_emplace(std::string(keyOf(name)), wrapped);
  if (!inserted) wrapped.swap(it->second);  // the old one is released after the lock
}

void FileSystemMap::Unregister(std::string_view name) {
  const std::string_view key = keyOf(name);
  std::shared_ptr<const lib::fs::FS> old;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = m_.find(key);
  if (key == kDefaultKey) {
    // The default can be reset, never removed.
    if (it == m_.end()) {
      m_.emplace(std::string(kDefaultKey), defaultFileSystem());
    } else {
      old = std::exchange(it->second, defaultFileSystem());
    }
  } else if (it != m_.end()) {
    old = std::move(it->second);
    m_.erase(it);
  }
}

}  // namespace ferni
