// The file systems of one configuration, by name. Modules that read files
// look their file system up here instead of opening paths themselves. The
// name "default" always resolves: to what was registered under it, or to the
// operating system's files. File systems are handed out wrapped so that only
// Open is reachable; callers use the generic operations of lib/fs for the rest.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/fs/fs.h"

namespace ferni {

class FileSystems {
 public:
  virtual ~FileSystems() = default;
  // The file system registered as "default", or the operating system's.
  virtual std::shared_ptr<const lib::fs::FS> Default() = 0;
  // The file system registered under name (surrounding white space ignored,
  // "" meaning "default"), or nullptr.
  virtual std::shared_ptr<const lib::fs::FS> Get(std::string_view name) = 0;
  // Registers fsys under name, replacing an earlier one; a null fsys
  // unregisters the name instead.
  virtual void Register(std::string_view name, std::shared_ptr<const lib::fs::FS> fsys) = 0;
  // Removes name; "default" goes back to the operating system's files.
  virtual void Unregister(std::string_view name) = 0;
};

// Safe for concurrent use; a new map is empty and ready.
class FileSystemMap final : public FileSystems {
 public:
  static constexpr std::string_view kDefaultKey = "default";

  std::shared_ptr<const lib::fs::FS> Default() override;
  std::shared_ptr<const lib::fs::FS> Get(std::string_view name) override;
  void Register(std::string_view name, std::shared_ptr<const lib::fs::FS> fsys) override;
  void Unregister(std::string_view name) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const lib::fs::FS>, std::less<>> m_;
};

// The default file system of a map, taken at the first request that needs
// it (every file system of the configuration is registered by then) and used
// afterwards without the map's lock, which every event loop would contend.
class DefaultFileSystemOnce {
 public:
  const std::shared_ptr<const lib::fs::FS>& Get(FileSystems& map) {
    std::call_once(once_, [&] { fsys_ = map.Default(); });
    return fsys_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<const lib::fs::FS> fsys_;
};

}  // namespace ferni
