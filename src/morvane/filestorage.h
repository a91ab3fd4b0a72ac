// FileStorage: every key is a file below one root folder, and every lock a
// lock file in its "locks" folder. Processes on one machine, or on machines
// sharing the folder, coordinate through the lock files alone: a lock file is
// created exclusively, its holder rewrites its "updated" time while it holds
// it, and one left unrefreshed for too long counts as abandoned and is taken
// over by the next process that wants the lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/time/duration.h"
#include "morvane/storage.h"

namespace ferni::morvane {

// The timings of lock files. Every process sharing a folder must use the
// same ones; tests shorten them.
struct LockFileTimings {
  // The holder rewrites "updated" this often, the first time one interval
  // after creating the file.
  lib::Duration refresh_interval = 5 * lib::kSecond;
  // A lock whose last update is longer ago than this is abandoned.
  lib::Duration stale_after = 10 * lib::kSecond;
  // Pause between attempts while another holder has the lock.
  lib::Duration poll_interval = lib::kSecond;
  // Pause after finding a lock file that is empty or cut off (its writer may
  // be halfway through).
  lib::Duration unreadable_pause = 250 * lib::kMillisecond;
};

class FileStorage final : public Storage, public TryLocker {
 public:
  FileStorage() = default;
  explicit FileStorage(std::string path) : Path(std::move(path)) {}

  // The root folder. It must be set: an empty root is refused rather than
  // taken as the working directory.
  std::string Path;
  LockFileTimings lock_timings;

  Task<Error> Delete(Ctx ctx, std::string key) override;
  Task<bool> Exists(Ctx ctx, std::string key) override;
  Task<Result<std::vector<std::string>>> List(Ctx ctx, std::string prefix, bool recursive) override;
  Task<Result<std::string>> Load(Ctx ctx, std::string key) override;
  Task<Result<KeyInfo>> Stat(Ctx ctx, std::string key) override;
  Task<Error> Store(Ctx ctx, std::string key, std::string value) override;

  // Waits without limit; the ctx is heeded only while pausing, so a free lock
  // is taken even with an ended ctx.
  Task<Error> Lock(Ctx ctx, std::string name) override;
  // Two attempts: false without error when a live holder kept the lock.
  Task<Result<bool>> TryLock(Ctx ctx, std::string name) override;
  // Removes the lock file if this process holds it; a missing lock file is a
  // not-exist error, one that another holder has taken over is left alone.
  Task<Error> Unlock(Ctx ctx, std::string name) override;

  // The file of a key: Path joined with the key. Keys that would lead out of
  // the root are refused.
  Result<std::string> Filename(std::string_view key) const;
  // The lock file of a lock name.
  Result<std::string> LockFilename(std::string_view name) const;
  // "FileStorage:" followed by Path.
  std::string String() const override;

 private:
  Result<std::string> keyPath(std::string_view key, bool allow_root) const;
  Task<Result<bool>> obtainLock(Ctx ctx, std::string name, int attempts);
};

// Largest value Load reads.
inline constexpr size_t kMaxStoredValueSize = 64 << 20;

// The default data folder: $XDG_DATA_HOME, else <home>/.local/share; either
// joined with "morvane".
std::string dataDir();
// $HOME, else $HOMEDRIVE$HOMEPATH, else $USERPROFILE, else ".".
std::string homeDir();

}  // namespace ferni::morvane
