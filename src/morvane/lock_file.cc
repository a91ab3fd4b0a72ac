/*
 * Creates, judges, refreshes and deletes the lock files that processes share through a folder. A
 * caller tries createLockFile; if the path is taken it can look with inspectLockFile, ask isStale,
 * and clear an abandoned file with removeStaleLockFile before creating again. The holder keeps its
 * record young with refreshLockFile and ends with removeOwnLockFile. Creation takes no LockGuard
 * and relies on the file system refusing an existing path, whereas the calls that change or delete
 * an existing lock file hold the guard from their first look to their last step.
 */
#include "morvane/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/time/clock.h"

namespace ferni::morvane::detail {

FERNI_JSON_FIELDS(LockMeta, (created, "created"), (updated, "updated"), (holder, "holder", omitempty));

namespace {


// "locks/a.lock" gives "locks", "/a.lock" gives "/" and a bare "a.lock" gives ".", so the result
// always names a folder.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

lib::Time modificationTime(const struct stat& st) { return lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The file cannot take hard links: fall back to creating it in place.
bool noHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

// O_EXCL refuses an existing path, and that failure returns before the unlink below because the
// file then belongs to someone else. Unlike with the link in createLockFile, a reader can meet
// this file empty or cut off; isStale then goes by its modification time.
Error createInPlace(const std::string& path, std::string_view content) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (raw < 0) return lib::SysErrorFromErrno("open", path);
  lib::UniqueFd fd(raw);
  Error err = lib::WriteAll(fd.get(), content, path);
  if (!err && ::fsync(fd.get()) != 0) err = lib::SysErrorFromErrno("sync", path);
  if (fd.close() != 0 && !err) err = lib::SysErrorFromErrno("close", path);
  // The file is ours alone: a half-written one would only stand in the way.
  if (err) ::unlink(path.c_str());
  return err;
}

// The mutex of every guard in this process: the file lock alone may not
// exclude two threads of one process on some network file systems.
std::timed_mutex& guardMutex() {
  static std::timed_mutex mu;
  return mu;
}

Result<std::string> readAtMost(int fd, size_t limit, const std::string& path) {
  // A read may return fewer bytes than asked, so the loop runs until the limit or the end of the
  // file. Content beyond the limit is dropped without an error, and a record cut that way no
  // longer decodes.
  std::string content(limit, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return content;
}

Error pwriteAll(int fd, std::string_view data, const std::string& path) {
  // Offsets are explicit because refreshLockFile has already read through this descriptor: a plain
  // write would start where that read stopped and leave the old record in front.
  off_t offset = 0;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

void noticeStale(const LockRef& lock, const LockFileState& state) {
  if (state.kind == LockFileState::Kind::kUnreadable) {
    lockNotice(NoticeLevel::kInfo,
               lib::Sprintf("[%s] %s: %s lockfile (%v) - likely previous process crashed or storage medium failure; "
                            "treating as stale",
                            lock.storage, lock.path, state.empty ? "Empty" : "Unreadable", state.decode_error));
    return;
  }
  lockNotice(NoticeLevel::kInfo,
             lib::Sprintf("[%s] Lock for '%s' is stale (created: %s, last update: %s); removing then retrying: %s",
                          lock.storage, lock.name, state.meta.created.String(), state.meta.updated.String(),
                          lock.path));
}

}  // namespace

std::string encodeLockMeta(const LockMeta& meta) {
  Result<std::string> json = lib::json::Marshal(meta);
  std::string out = json.ok() ? std::move(json).value() : std::string("{}");
  out += '\n';
  return out;
}

Error decodeLockMeta(std::string_view data, LockMeta& meta) {
  // Only the bytes up to the end of the first value are decoded, so the newline, or the tail of a
  // longer old record during a refresh, does no harm.
  size_t end = 0;
  Result<lib::json::Value> first = lib::json::ParseFirst(data, {}, &end);
  if (!first.ok()) return first.error();
  return lib::json::Unmarshal(data.substr(0, end), meta);
}

Result<LockFileState> inspectLockFile(const std::string& path) {
  LockFileState state;
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // Absence is a finding, not a failure: the default state already says kAbsent.
    if (errno == ENOENT) return state;
    return lib::SysErrorFromErrno("open", path);
  }
  lib::UniqueFd fd(raw);
  struct stat st;
  // Asking the descriptor rather than the path keeps the time and the content below from the same
  // file, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return lib::SysErrorFromErrno("stat", path);
  state.modified = modificationTime(st);

  Result<std::string> content = readAtMost(fd.get(), kMaxLockFileRead, path);
  if (!content.ok()) return content.error();

  if (Error err = decodeLockMeta(*content, state.meta)) {
    state.kind = LockFileState::Kind::kUnreadable;
    state.decode_error = err;
    state.empty = lib::Is(err, lib::ErrEOF());
  } else {
    state.kind = LockFileState::Kind::kReadable;
  }
  return state;
}

bool isStale(const LockFileState& state, lib::Time now, lib::Duration stale_after) {
  lib::Time reference;
  switch (state.kind) {
    case LockFileState::Kind::kAbsent:
      return false;
    case LockFileState::Kind::kReadable:
      // A record that was never refreshed may have no update time, so its age counts from
      // creation.
      reference = state.meta.updated.IsZero() ? state.meta.created : state.meta.updated;
      break;
    case LockFileState::Kind::kUnreadable:
      reference = state.modified;
      break;
  }
  // The limit itself is not yet stale: with stale_after at 10s and a reference of 12:00:00, the
  // lock still stands at 12:00:10 and is stale just after. A reference in the future gives a
  // negative age and so is not stale.
  return now.Sub(reference) > stale_after;
}

Error createLockFile(const std::string& path, const LockMeta& meta) {
  // A failure here shows up as the creation's own.
  (void)lib::MkdirAll(dirOf(path), 0700);
  const std::string content = encodeLockMeta(meta);

  // Write the whole file under a name of our own, then link it into place:
  // the link fails if a lock file is there, and a reader never meets a live
  // holder's file half written.
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; attempt++) {
    // The temporary file sits beside the lock file because a hard link cannot cross file systems.
    tmp = lib::Sprintf("%s.%016x.tmp", path, lib::FastRandUint64());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a clash of names is worth another try; it must not pass for a
    // lock file being there.
    if (raw < 0 && errno != EEXIST) return lib::SysErrorFromErrno("open", tmp);
  }
  if (raw < 0) return lib::Errorf("no free temporary name beside %s", path);
  lib::UniqueFd fd(raw);
  Error err = lib::WriteAll(fd.get(), content, tmp);
  // The content is synced before the link gives it its public name, so a crash is less likely to
  // leave a lock file without its record.
  if (!err && ::fsync(fd.get()) != 0) err = lib::SysErrorFromErrno("sync", tmp);
  if (fd.close() != 0 && !err) err = lib::SysErrorFromErrno("close", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }

  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  // Saved at once, since the unlink and stat calls below can overwrite errno.
  int link_errno = errno;
  if (link_errno == EEXIST) {
    ::unlink(tmp.c_str());
    return lib::SysError("link", path, EEXIST);
  }
  // Over some network file systems a link that succeeded can report an
  // error; the link count tells.
  struct stat st;
  // Two links mean the temporary name plus the lock path. The count has to be read before the
  // temporary name is removed, which would bring it down to 1.
  bool linked = ::stat(tmp.c_str(), &st) == 0 && st.st_nlink == 2;
  ::unlink(tmp.c_str());
  if (linked) return {};
  if (noHardLinks(link_errno)) return createInPlace(path, content);
  return lib::SysError("link", path, link_errno);
}

// Takes the process mutex first and the file lock second, with one deadline for both waits. Both
// waits go in steps of 2 ms so that an ended ctx is noticed soon, and gaveUp checks ctx before the
// deadline, so a cancelled caller gets the ctx error even when time has run out too.
Result<LockGuard> LockGuard::Take(const std::string& lock_dir, const lib::async::Ctx& ctx, lib::Duration limit) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + limit.ToChrono();
  constexpr auto kStep = std::chrono::milliseconds(2);
  auto gaveUp = [&]() -> Error {
    if (Error err = ctx.Err()) return err;
    if (steady_clock::now() >= deadline) return lib::Errorf("lock folder %s: %w", lock_dir, ErrGuardBusy());
    return {};
  };

  LockGuard guard;
  while (!guardMutex().try_lock_for(kStep)) {
    if (Error err = gaveUp()) return err;
  }
  // From here on the destructor of guard undoes whatever was taken, so the error returns below
  // need no cleanup of their own.
  guard.holds_mutex_ = true;

  (void)lib::MkdirAll(lock_dir, 0700);
  const std::string path = lock_dir + "/.guard";
  // The guard file stays in place after use. Deleting it would let one process lock the old file
  // while another creates and locks a new one under the same name.
  guard.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (guard.fd_ < 0) return lib::SysErrorFromErrno("open", path);
  for (;;) {
    if (::flock(guard.fd_, LOCK_EX | LOCK_NB) == 0) return guard;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      // A file system without file locks: only this process is excluded.
      if (e == ENOLCK || e == EOPNOTSUPP || e == EINVAL || e == ENOSYS) {
        ::close(guard.fd_);
        // Reset so that the destructor does not close the descriptor a second time.
        guard.fd_ = -1;
        return guard;
      }
      return lib::SysError("flock", path, e);
    }
    if (Error err = gaveUp()) return err;
    std::this_thread::sleep_for(kStep);
  }
}

// The source is emptied, otherwise its destructor would release the lock that the new object now
// holds.
LockGuard::LockGuard(LockGuard&& other) noexcept : fd_(other.fd_), holds_mutex_(other.holds_mutex_) {
  other.fd_ = -1;
  other.holds_mutex_ = false;
}

// The file lock goes before the mutex, so the next thread here does not find it still taken by
// this one. A std::timed_mutex must be unlocked by the thread that locked it, so a guard has to be
// destroyed on the thread that took it.
LockGuard::~LockGuard() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the file lock
  if (holds_mutex_) guardMutex().unlock();
}

const Error& ErrGuardBusy() {
  static const Error err = Error::Lasting("lock folder guard stays busy");
  return err;
}

const Error& ErrLockHeldByOther() {
  static const Error err = Error::Lasting("lock is held by another holder");
  return err;
}

// While a lock file exists createLockFile cannot replace it, and removing it needs the guard, so
// the file judged here is the one unlinked. Success does not mean the caller has the lock, nor
// that a file was removed: another process may create one first, so the caller still has to win
// createLockFile. The wait for the guard is limited by stale_after.
Error removeStaleLockFile(const LockRef& lock, lib::Duration stale_after, const lib::async::Ctx& ctx) {
  Result<LockGuard> guard = LockGuard::Take(lock.dir, ctx, stale_after);
  if (!guard.ok()) {
    const Error& err = guard.error();
    // A busy guard and an ended ctx are passed on as they are, so that callers can recognise them
    // with lib::Is.
    if (lib::Is(err, ErrGuardBusy()) || (ctx.Err() && lib::Is(err, ctx.Err()))) return err;
    return lib::Errorf("accessing lock file: %v", err);
  }
  // Judge again under the guard: another process may have taken the lock
  // over since, and its fresh file must stay.
  Result<LockFileState> state = inspectLockFile(lock.path);
  if (!state.ok()) return lib::Errorf("accessing lock file: %v", state.error());
  if (!isStale(*state, lib::Now(), stale_after)) return {};
  noticeStale(lock, *state);
  // A file that is already gone is the wanted result.
  if (::unlink(lock.path.c_str()) != 0 && errno != ENOENT) {
    return lib::Errorf("unable to delete stale lockfile; deadlocked: %w", lib::SysErrorFromErrno("remove", lock.path));
  }
  return {};
}

// Rewrites the record in place, keeping its creation time and holder. A lock that is gone or taken
// over is reported as a Refresh value rather than an error, so the caller can tell a lost lock
// from a failed operation.
Result<Refresh> refreshLockFile(const LockRef& lock, std::string_view holder, lib::Duration guard_limit,
                                const lib::async::Ctx& ctx) {
  Result<LockGuard> guard = LockGuard::Take(lock.dir, ctx, guard_limit);
  if (!guard.ok()) return guard.error();
  // Without O_CREAT, a refresh cannot bring back a lock file that has been removed.
  int raw = ::open(lock.path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return Refresh::kGone;
    return lib::SysErrorFromErrno("open", lock.path);
  }
  lib::UniqueFd fd(raw);
  Result<std::string> content = readAtMost(fd.get(), kMaxLockFileRead, lock.path);
  if (!content.ok()) return content.error();
  LockMeta meta;
  if (Error err = decodeLockMeta(*content, meta)) return lib::Errorf("decoding lockfile contents: %w", err);
  if (meta.holder != holder) return Refresh::kHeldByOther;

  meta.updated = lib::Now().Local();
  const std::string fresh = encodeLockMeta(meta);
  // Overwrite, then cut: the file always starts with one whole record.
  if (Error err = pwriteAll(fd.get(), fresh, lock.path)) return err;
  // If the old record had 130 bytes and the new one has 127, three old bytes remain until this
  // cut; decodeLockMeta ignores them.
  if (::ftruncate(fd.get(), static_cast<off_t>(fresh.size())) != 0) return lib::SysErrorFromErrno("truncate", lock.path);
  if (::fsync(fd.get()) != 0) return lib::SysErrorFromErrno("sync", lock.path);
  // Closed by hand because the destructor could not report a failure.
  if (fd.close() != 0) return lib::SysErrorFromErrno("close", lock.path);
  return Refresh::kDone;
}

Error removeOwnLockFile(const LockRef& lock, std::string_view holder, lib::Duration guard_limit,
                        const lib::async::Ctx& ctx) {
  Result<LockGuard> guard = LockGuard::Take(lock.dir, ctx, guard_limit);
  if (!guard.ok()) return guard.error();
  Result<LockFileState> state = inspectLockFile(lock.path);
  if (!state.ok()) return state.error();
  switch (state->kind) {
    case LockFileState::Kind::kAbsent:
      return lib::SysError("remove", lock.path, ENOENT);
    // An unreadable file does not show whose it is, so it stays until its age lets
    // removeStaleLockFile clear it.
    case LockFileState::Kind::kUnreadable:
      return lib::Errorf("lock file %s: %v; not removing it", lock.path, state->decode_error);
    case LockFileState::Kind::kReadable:
      break;
  }
  if (state->meta.holder != holder) {
    return lib::Errorf("%s: %w; not removing it", lock.path, ErrLockHeldByOther());
  }
  // Here a missing file is an error, unlike in removeStaleLockFile: the holder expected its own
  // file to be there.
  if (::unlink(lock.path.c_str()) != 0) return lib::SysErrorFromErrno("remove", lock.path);
  return {};
}

}  // namespace ferni::morvane::detail
