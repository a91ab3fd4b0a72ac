// The lock files of FileStorage, one blocking operation each (callers run
// them on the blocking pool).
//
// A lock file holds one JSON object and a newline: "created", "updated" and
// "holder", a random token naming the holder. Creation is exclusive (a hard
// link from a complete temporary file, so a reader never sees a live holder's
// file half written). Every removal (release or take-over) and every refresh
// happens under the folder's guard: a whole-file lock on "locks/.guard" plus
// a process-wide mutex, so that a take-over removes only the file it judged
// stale, and a release only the holder's own file.
#pragma once

#include <string>
#include <string_view>

#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni::morvane::detail {

using lib::Error;
using lib::Result;

struct LockMeta {
  lib::Time created;
  lib::Time updated;
  std::string holder;
};

// Most of a lock file that is read.
inline constexpr size_t kMaxLockFileRead = 2048;

// The JSON object and its newline.
std::string encodeLockMeta(const LockMeta& meta);
// Decodes the first JSON value of data; unknown members are skipped.
Error decodeLockMeta(std::string_view data, LockMeta& meta);

// What a look at a lock file found.
struct LockFileState {
  enum class Kind { kAbsent, kReadable, kUnreadable };
  Kind kind = Kind::kAbsent;
  LockMeta meta;        // kReadable
  Error decode_error;   // kUnreadable: why the content did not decode
  bool empty = false;   // kUnreadable: no content at all
  lib::Time modified;   // the file's modification time
};

// Opening or reading failures other than absence are errors.
Result<LockFileState> inspectLockFile(const std::string& path);

// Whether a lock is abandoned at `now`: its "updated" time (or "created" when
// "updated" is zero) lies more than stale_after in the past. An unreadable
// file is judged by its modification time instead, so a cut-off file does not
// block the lock for ever and a half-written one is not taken too early.
bool isStale(const LockFileState& state, lib::Time now, lib::Duration stale_after);

// Creates path exclusively with this content, making missing folders (0700)
// and the file 0644. A lock file already there gives an error that
// Is(err, lib::ErrExist()).
Error createLockFile(const std::string& path, const LockMeta& meta);

// The guard of a folder of lock files, held while it lives. Taking it waits
// at most `limit` and gives up early when ctx ends.
class LockGuard {
 public:
  static Result<LockGuard> Take(const std::string& lock_dir, const lib::async::Ctx& ctx, lib::Duration limit);
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard();

 private:
  LockGuard() = default;
  int fd_ = -1;
  bool holds_mutex_ = false;
};

// The guard could not be had in time (another process keeps it).
const Error& ErrGuardBusy();
// The lock file is there but names another holder.
const Error& ErrLockHeldByOther();

// What the lock operations below tell about the lock they act on.
struct LockRef {
  std::string path;     // the lock file
  std::string dir;      // its folder, where the guard lives
  std::string storage;  // for notices: the storage's String()
  std::string name;     // for notices: the lock name
};

// Under the guard: removes the lock file if it is (still) stale at `now`,
// with a notice saying why. Absent or live files are left alone.
Error removeStaleLockFile(const LockRef& lock, lib::Duration stale_after, const lib::async::Ctx& ctx);

// Under the guard: sets "updated" to now in the holder's own file.
enum class Refresh { kDone, kGone, kHeldByOther };
Result<Refresh> refreshLockFile(const LockRef& lock, std::string_view holder, lib::Duration guard_limit,
                                const lib::async::Ctx& ctx);

// Under the guard: removes the lock file if it names this holder. Absent:
// a not-exist error; another holder's: ErrLockHeldByOther().
Error removeOwnLockFile(const LockRef& lock, std::string_view holder, lib::Duration guard_limit,
                        const lib::async::Ctx& ctx);

// Notices that lock handling writes to the library's log.
enum class NoticeLevel { kInfo, kError };
void lockNotice(NoticeLevel level, std::string_view message);

}  // namespace ferni::morvane::detail
