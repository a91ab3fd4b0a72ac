// The locks of FileStorage: taking, keeping fresh and releasing lock files.

#include <map>
#include <mutex>
#include <optional>

#include "lib/async/asio.h"
#include "lib/async/blocking.h"
#include "lib/async/runtime.h"
#include "lib/async/timer.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/time/clock.h"
#include "morvane/filestorage.h"
#include "morvane/lock_file.h"

namespace ferni::morvane {
namespace {

using detail::LockRef;

// The lock files this process created and still counts as its own, by path,
// whichever FileStorage value took them.
class HeldLockFiles {
 public:
  struct Entry {
    std::string holder;
    lib::async::CancelFunc stop_refresh;
  };

  void add(const std::string& path, Entry entry) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = by_path_.try_emplace(path, std::move(entry));
    if (!inserted) {
      // An earlier hold was lost to a take-over and never released.
      it->second.stop_refresh();
      it->second = std::move(entry);
    }
  }

  std::optional<std::string> holder(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    return it->second.holder;
  }

  void forget(const std::string& path, std::string_view holder) {
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end() || it->second.holder != holder) return;
    it->second.stop_refresh();
    by_path_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Entry> by_path_;
};

HeldLockFiles& heldLockFiles() {
  static HeldLockFiles held;
  return held;
}

std::string newHolderToken() { return lib::Sprintf("%016x%016x", lib::FastRandUint64(), lib::FastRandUint64()); }

LockRef lockRef(const FileStorage& storage, const std::string& path, std::string_view name) {
  return LockRef{path, path.substr(0, path.rfind('/')), storage.String(), std::string(name)};
}

bool isCancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// Rewrites the lock file's "updated" time every interval until the lock is
// released (ctx ends), the file is gone or another holder has it, or a
// rewrite fails.
Task<void> keepFresh(Ctx ctx, LockRef lock, std::string holder, LockFileTimings timings) {
  try {
    for (;;) {
      if (co_await lib::async::Sleep(ctx, timings.refresh_interval.ToChrono())) co_return;
      Result<detail::Refresh> done = co_await lib::async::RunBlocking(
          [&] { return detail::refreshLockFile(lock, holder, timings.stale_after, ctx); });
      if (ctx.Done()) co_return;
      if (!done.ok()) {
        detail::lockNotice(detail::NoticeLevel::kError,
                           lib::Sprintf("Keeping lock file fresh: %v - terminating lock maintenance (lockfile: %s)",
                                        done.error(), lock.path));
        co_return;
      }
      if (*done == detail::Refresh::kHeldByOther) {
        detail::lockNotice(detail::NoticeLevel::kError,
                           lib::Sprintf("Keeping lock file fresh: lock was taken over by another holder - "
                                        "terminating lock maintenance (lockfile: %s)",
                                        lock.path));
        co_return;
      }
      if (*done == detail::Refresh::kGone) co_return;
    }
  } catch (const std::exception& e) {
    // Cancelled with the runtime: nothing to report.
    if (!isCancellation(e)) detail::lockNotice(detail::NoticeLevel::kError, lib::Sprintf("active locking: %v", e.what()));
  }
}

// Starts keeping a lock file fresh that was just created, and records it
// as held.
Task<Error> startHolding(Ctx ctx, LockRef lock, std::string holder, LockFileTimings timings) {
  auto [refresh_ctx, stop] = lib::async::WithCancel(lib::async::Background());
  heldLockFiles().add(lock.path, {holder, stop});
  if (lib::async::Loop::Current()->Spawn(keepFresh(refresh_ctx, lock, holder, timings))) co_return Error();
  // The runtime is shutting down: a lock nobody keeps fresh would be taken
  // over while its holder still counts on it.
  co_await lib::async::RunBlocking([&] { return detail::removeOwnLockFile(lock, holder, timings.stale_after, ctx); });
  heldLockFiles().forget(lock.path, holder);
  co_return lib::Errorf("creating lock file: %v", lib::ErrCanceled());
}

// What to do when the lock file is there: an error ends the attempt,
// otherwise try again after `pause` (at once when zero).
struct NextTry {
  Error err;
  lib::Duration pause;
};

Task<NextTry> lookAtHeldLock(Ctx ctx, LockRef lock, LockFileTimings timings) {
  Result<detail::LockFileState> state =
      co_await lib::async::RunBlocking([&] { return detail::inspectLockFile(lock.path); });
  if (!state.ok()) co_return NextTry{lib::Errorf("accessing lock file: %v", state.error()), {}};
  if (state->kind == detail::LockFileState::Kind::kAbsent) co_return NextTry{};  // just released

  if (detail::isStale(*state, lib::Now(), timings.stale_after)) {
    Error err = co_await lib::async::RunBlocking(
        [&] { return detail::removeStaleLockFile(lock, timings.stale_after, ctx); });
    // A busy guard only means trying again.
    if (lib::Is(err, detail::ErrGuardBusy())) err = Error();
    co_return NextTry{err, {}};
  }
  // A live holder, or a file still being written.
  bool unreadable = state->kind == detail::LockFileState::Kind::kUnreadable;
  co_return NextTry{{}, unreadable ? timings.unreadable_pause : timings.poll_interval};
}

}  // namespace

Task<Result<bool>> FileStorage::obtainLock(Ctx ctx, std::string name, int attempts) {
  Result<std::string> path = LockFilename(name);
  if (!path.ok()) co_return path.error();
  const LockRef lock = lockRef(*this, *path, name);
  const LockFileTimings timings = lock_timings;

  while (attempts != 0) {
    if (attempts > 0) attempts--;
    detail::LockMeta meta;
    meta.created = meta.updated = lib::Now().Local();
    meta.holder = newHolderToken();
    Error created = co_await lib::async::RunBlocking([&] { return detail::createLockFile(lock.path, meta); });
    if (!created) {
      if (Error err = co_await startHolding(ctx, lock, meta.holder, timings)) co_return err;
      co_return true;
    }
    if (!lib::Is(created, lib::ErrExist())) co_return lib::Errorf("creating lock file: %v", created);

    NextTry next = co_await lookAtHeldLock(ctx, lock, timings);
    if (next.err) co_return next.err;
    if (next.pause > lib::Duration()) {
      if (Error err = co_await lib::async::Sleep(ctx, next.pause.ToChrono())) co_return err;
    }
  }
  co_return false;
}

Task<Error> FileStorage::Lock(Ctx ctx, std::string name) {
  Result<bool> held = co_await obtainLock(std::move(ctx), std::move(name), -1);
  co_return held.ok() ? Error() : held.error();
}

Task<Result<bool>> FileStorage::TryLock(Ctx ctx, std::string name) {
  co_return co_await obtainLock(std::move(ctx), std::move(name), 2);
}

Task<Error> FileStorage::Unlock(Ctx ctx, std::string name) {
  Result<std::string> path = LockFilename(name);
  if (!path.ok()) co_return path.error();
  const LockRef lock = lockRef(*this, *path, name);

  std::optional<std::string> holder = heldLockFiles().holder(lock.path);
  if (!holder) {
    Result<detail::LockFileState> state =
        co_await lib::async::RunBlocking([&] { return detail::inspectLockFile(lock.path); });
    if (!state.ok()) co_return state.error();
    if (state->kind == detail::LockFileState::Kind::kAbsent) co_return lib::SysError("remove", lock.path, ENOENT);
    co_return lib::Errorf("releasing lock %q: not held by this process", name);
  }

  Error err = co_await lib::async::RunBlocking(
      [&] { return detail::removeOwnLockFile(lock, *holder, lock_timings.stale_after, ctx); });
  // Released, or lost already: either way no longer ours to keep fresh. On
  // any other failure the file stays ours, and so does its refresh.
  if (!err || lib::Is(err, lib::ErrNotExist()) || lib::Is(err, detail::ErrLockHeldByOther())) {
    heldLockFiles().forget(lock.path, *holder);
  }
  co_return err;
}

}  // namespace ferni::morvane
