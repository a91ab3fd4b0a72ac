/*
 * Appends log entries to one file and renames that file to a timestamped backup when a size limit,
 * an interval or a time of day calls for it. Writes pass through a combiner, and writeEntries
 * handles a batch under mu_, which guards the descriptor, the size and the last roll time. Opening
 * or rolling raises a request counter under work_mu_, which wakes the thread that deletes and
 * compresses old backups. A second thread rolls at the configured times even when nothing is
 * written. Where both locks are held, mu_ is taken first.
 */
#include "modules/logging/rolling_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "lib/base/dir_modes.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/time/clock.h"

namespace ferni::logging {

namespace {

// Bounds the search in roll: the plain name and suffixes _1 to _10000 are tried before it gives
// up.
constexpr int kMaxNameSuffix = 10000;
// Directories the writer makes for itself.
constexpr mode_t kDirMode = 0700;
// A new file with no earlier one to take the mode from.
constexpr mode_t kFileMode = 0600;

void warn(const std::string& line) {
  // Adds the newline to a copy, so that the whole line goes out in one fwrite call.
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symlink also counts as an existing name.
  return ::lstat(path.c_str(), &st) == 0;
}

// Accepts what roll puts into names: "size" or "size_12", but not "size_". A new reason must be
// added here too, or BackupNames::parse will not recognise its backups and cleanup will pass them
// over.
bool isReason(std::string_view s) {
  const size_t underscore = s.find('_');
  const std::string_view word = s.substr(0, underscore);
  if (word != "size" && word != "time" && word != "initial") return false;
  if (underscore == std::string_view::npos) return true;
  const std::string_view n = s.substr(underscore + 1);
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns both settings into minutes after midnight, 0 to 1439. The set sorts them and removes
// duplicates; markDue and scheduleLoop rely on the ascending order. Bad entries are reported and
// skipped, the rest still count.
std::vector<int> marksOf(const RollingConfig& c) {
  std::set<int> marks;
  for (int m : c.minutes) {
    if (m < 0 || m > 59) {
      warn(lib::Sprintf("[WARNING] log file %s: skipping roll minute %d (must be between 0 and 59)", c.filename, m));
      continue;
    }
    // A minute setting applies to every hour: 30 gives 30, 90 and so on up to 23 * 60 + 30 = 1410.
    for (int h = 0; h < 24; h++) marks.insert(h * 60 + m);
  }
  for (const std::string& at : c.at) {
    lib::CutResult hm = lib::Cut(lib::TrimSpace(at), ":");
    Result<int64_t> h = lib::ParseInt(lib::TrimSpace(hm.before));
    Result<int64_t> m = lib::ParseInt(lib::TrimSpace(hm.after));
    if (!hm.found || !h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) {
      warn(lib::Sprintf("[WARNING] log file %s: skipping roll time %q (must be hours 0-23 and minutes 0-59)",
                        c.filename, at));
      continue;
    }
    // "6:30" becomes 6 * 60 + 30 = 390.
    marks.insert(static_cast<int>(*h * 60 + *m));
  }
  return {marks.begin(), marks.end()};
}

}  // namespace

// ---- backup names ----

BackupNames::BackupNames(std::string filename, std::string_view layout, bool local_time)
    : dir_(lib::ParentDir(filename)), layout_(kDefaultLayout), local_time_(local_time) {
  const size_t slash = filename.rfind('/');
  const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  // Splits at the last dot: "access.log" gives the extension ".log" and the prefix "access-".
  // Without a dot the extension is empty.
  const size_t dot = base.rfind('.');
  ext_ = dot == std::string::npos ? std::string() : base.substr(dot);
  prefix_ = base.substr(0, base.size() - ext_.size()) + "-";
  if (layout.empty()) return;
  // The layout must tell times apart to the second and read back what it
  // writes, or backups could never be found again.
  const lib::Location loc = local_time ? lib::Location::Local() : lib::Location::UTC();
  // Date and time are all set and the hour is past noon, so a layout that loses one of them
  // doesn't give the same time back. One with only the date would lose 15:04:05.
  const lib::Time probe = lib::Time::Date(2006, 1, 2, 15, 4, 5, 0, loc);
  Result<lib::Time> back = lib::Time::ParseInLocation(layout, probe.Format(layout), loc);
  if (back && back->Equal(probe)) {
    layout_ = layout;
  } else {
    warn(lib::Sprintf("[WARNING] log file %s: backup_time_format %q does not read back the times it writes; using %q",
                      filename, layout, kDefaultLayout));
  }
}

// Builds directory, prefix, time, reason and extension, as in "access-TIME-size.log". parse undoes
// exactly this, so the two must change together.
std::string BackupNames::name(const lib::Time& t, std::string_view reason) const {
  std::string out = dir_;
  out.push_back('/');
  out += prefix_;
  out += (local_time_ ? t.Local() : t.UTC()).Format(layout_);
  out.push_back('-');
  out += reason;
  out += ext_;
  return out;
}

std::optional<BackupNames::Parsed> BackupNames::parse(std::string_view entry) const {
  Parsed out;
  // The compression suffix follows the extension, so it has to come off before the extension can
  // be compared.
  for (Compression c : {Compression::kGzip, Compression::kZstd}) {
    if (entry.ends_with(compressionSuffix(c))) {
      entry.remove_suffix(compressionSuffix(c).size());
      out.compressed = true;
      break;
    }
  }
  // The size test keeps prefix and extension from sharing bytes, which would make the unsigned
  // length below wrap around.
  if (!entry.starts_with(prefix_) || !entry.ends_with(ext_) || entry.size() < prefix_.size() + ext_.size())
    return std::nullopt;
  const std::string_view middle = entry.substr(prefix_.size(), entry.size() - prefix_.size() - ext_.size());
  // Searches from the end because the time layout may hold dashes itself, while a reason never
  // does.
  const size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos || !isReason(middle.substr(dash + 1))) return std::nullopt;
  const lib::Location loc = local_time_ ? lib::Location::Local() : lib::Location::UTC();
  Result<lib::Time> t = lib::Time::ParseInLocation(layout_, middle.substr(0, dash), loc);
  if (!t) return std::nullopt;
  out.time = *t;
  return out;
}

// ---- the writer ----

RollingWriter::RollingWriter(RollingConfig config)
    : config_(std::move(config)),
      names_(config_.filename, config_.backup_time_format, config_.local_time),
      marks_(marksOf(config_)) {}

RollingWriter::~RollingWriter() {
  // Shuts the combiner down first, while the file can still take what it hands over. Close then
  // joins the threads; destroying a joinable std::thread would end the program.
  combiner_.Shutdown(write_batch_);
  (void)Close();
}

void RollingWriter::startThreads() {
  // Runs under mu_, by way of openFirst, and starts the threads only once even if the file is
  // opened again later. A writer that is never written to has no threads.
  if (started_) return;
  started_ = true;
  cleanup_thread_ = std::thread([this] { cleanupLoop(); });
  // Only marks need a timer. The interval is checked on writes alone, so an idle file isn't rolled
  // by it.
  if (!marks_.empty()) schedule_thread_ = std::thread([this] { scheduleLoop(); });
}

Error RollingWriter::Write(std::string_view bytes) { return combiner_.Write(bytes, write_batch_); }

// The batch is the entries end to end, and entries holds their lengths. With a limit of 100, 90
// bytes in the file and entries of 6 and 8, the batch doesn't fit: the first brings the file to
// 96, the second would make 104 and goes into a new file.
Error RollingWriter::writeEntries(std::string_view batch, std::span<const uint32_t> entries) {
  std::unique_lock lock(mu_);
  if (closed_) return writeAfterClose(batch);
  // One write for the batch when it fits the file; entry by entry (rolling
  // where the size calls for it) when it does not.
  if (fd_ >= 0 && size_ + static_cast<int64_t>(batch.size()) <= config_.max_size && entries.size() > 1) {
    const lib::Time now = lib::Now();
    if (!rollDue(now)) {
      Error err = lib::WriteAll(fd_, batch, config_.filename);
      size_ += static_cast<int64_t>(batch.size());
      return err;
    }
  }
  Error first;
  size_t at = 0;
  for (uint32_t n : entries) {
    Error err = writeEntry(batch.substr(at, n));
    // Keeps the first error but still tries the remaining entries.
    if (!first) first = std::move(err);
    at += n;
  }
  return first;
}

// Makes the same two tests as writeEntry without rolling; a new time condition has to go into
// both, or the batch path would miss it.
bool RollingWriter::rollDue(const lib::Time& now) const {
  return (config_.interval.Nanoseconds() > 0 && now.Sub(last_roll_) >= config_.interval) || markDue(now).has_value();
}

Error RollingWriter::writeEntry(std::string_view bytes) {
  const auto len = static_cast<int64_t>(bytes.size());
  // Refused before any roll, since even an empty file couldn't hold it.
  if (len > config_.max_size)
    return lib::Errorf("write length %d exceeds maximum file size %d", len, config_.max_size);
  // No file is open before the first write, and also after a failed roll, so the next entry tries
  // to open it again.
  if (fd_ < 0) {
    if (Error err = openFirst(bytes.size())) return err;
  }
  const lib::Time now = lib::Now();
  // Comes before the mark test on purpose of order: roll sets last_roll_ to now, after which
  // markDue finds no mark for the same moment and the file isn't rolled twice.
  if (config_.interval.Nanoseconds() > 0 && now.Sub(last_roll_) >= config_.interval) {
    if (Error err = roll("time", now)) return err;
  }
  if (std::optional<lib::Time> mark = markDue(now)) {
    if (Error err = roll("time", now)) return err;
    // Records the mark instead of the time of the write. markDue only returns marks later than
    // last_roll_, so this one can't come up again.
    last_roll_ = *mark;
  }
  // Filling the file exactly is allowed: 90 + 10 with a limit of 100 still appends.
  if (size_ + len > config_.max_size) {
    if (Error err = roll("size", now)) return err;
  }
  Error err = lib::WriteAll(fd_, bytes, config_.filename);
  // Counts the full length even if the write failed.
  size_ += len;
  return err;
}

// Continues an existing file, rolls it away or creates a new one, depending on what is found on
// disk. Called with mu_ held and no file open.
Error RollingWriter::openFirst(size_t pending) {
  const lib::Time now = lib::Now();
  startThreads();
  struct stat st;
  if (::stat(config_.filename.c_str(), &st) != 0) {
    // Only a missing file leads to creating one; other stat errors go back to the caller.
    if (errno != ENOENT) return lib::SysErrorFromErrno("stat", config_.filename);
    if (Error err = openNew(config_.mode != 0 ? config_.mode : kFileMode)) return err;
  } else if (st.st_size + static_cast<int64_t>(pending) >= config_.max_size) {
    // Reaching the limit exactly already rolls here: 90 bytes on disk and 10 pending with a limit
    // of 100 start a new file, where writeEntry would still append.
    if (Error err = roll("size", now)) return err;
  } else {
    const int fd = ::open(config_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      // A file that can't be opened for writing may still be renamed, as that depends on the
      // directory, so it is moved aside.
      if (Error err = roll("initial", now)) return err;
    } else {
      fd_ = fd;
      size_ = st.st_size;
    }
  }
  // Marks earlier in the day now lie before last_roll_ and don't cause a roll right after opening.
  last_roll_ = now;
  {
    std::lock_guard lock(work_mu_);
    // Asks for a cleanup pass at the start too, so backups left by an earlier run are pruned or
    // compressed without waiting for a roll.
    requested_++;
  }
  work_cv_.notify_all();
  return {};
}

// Truncates whatever has the name, so callers move an existing file away first. fd_ and size_
// change only on success.
Error RollingWriter::openNew(mode_t mode) {
  if (Error err = lib::MkdirAll(names_.dir(), kDirMode)) return err;
  const int fd = ::open(config_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return lib::SysErrorFromErrno("open", config_.filename);
  // Exactly this mode, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    Error err = lib::SysErrorFromErrno("chmod", config_.filename);
    ::close(fd);
    return err;
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

Error RollingWriter::roll(std::string_view reason, const lib::Time& now) {
  if (fd_ >= 0) {
    ::close(fd_);
    // Every error return from here on leaves no file open, which is what makes writeEntry go
    // through openFirst again.
    fd_ = -1;
  }
  if (Error err = lib::MkdirAll(names_.dir(), kDirMode)) return err;

  const std::string base = names_.name(now, reason);
  std::string backup = base;
  // Checks the compressed names as well, because a backup of the same second may already have been
  // compressed and lost its plain name.
  auto taken = [](const std::string& name) {
    return exists(name) || exists(name + ".gz") || exists(name + ".zst");
  };
  for (int n = 1; taken(backup); n++) {
    if (n > kMaxNameSuffix) {
      return lib::Errorf("can't find a unique backup name for %s: %q and %d suffixed variants already exist",
                         config_.filename, base, kMaxNameSuffix);
    }
    // A second size roll within one timestamp gets the reason "size_1", which isReason accepts.
    backup = names_.name(now, lib::Sprintf("%s_%d", reason, n));
  }

  // The configured mode comes first, then that of the file being rolled, then kFileMode.
  mode_t mode = config_.mode;
  bool renamed = false;
  struct stat st;
  if (::stat(config_.filename.c_str(), &st) == 0) {
    // Keeps the permission bits and drops the file type that st_mode also carries.
    if (mode == 0) mode = st.st_mode & 07777;
    if (::rename(config_.filename.c_str(), backup.c_str()) != 0)
      return lib::SysErrorFromErrno("rename", config_.filename);
    renamed = true;
  }
  if (mode == 0) mode = kFileMode;
  if (Error err = openNew(mode)) {
    // Tries to put the old log back under its name, so that a failed roll doesn't leave it among
    // the backups.
    if (renamed) ::rename(backup.c_str(), config_.filename.c_str());
    return err;
  }
  last_roll_ = now;
  {
    std::lock_guard lock(work_mu_);
    requested_++;
  }
  work_cv_.notify_all();
  return {};
}

// Start of the day in the configured zone, from which the marks are counted.
lib::Time RollingWriter::midnight(const lib::Time& t) const {
  const lib::Time local = config_.local_time ? t.Local() : t.UTC();
  return lib::Time::Date(local.Year(), local.Month(), local.Day(), 0, 0, 0, 0,
                         config_.local_time ? lib::Location::Local() : lib::Location::UTC());
}

// Finds the earliest of today's marks that lies after last_roll_ and not after now. With marks 360
// and 720, a last roll at 05:00 and now 07:10, it returns 06:00.
std::optional<lib::Time> RollingWriter::markDue(const lib::Time& now) const {
  if (marks_.empty()) return std::nullopt;
  const lib::Time day = midnight(now);
  for (int m : marks_) {
    const lib::Time t = day.Add(lib::kMinute * m);
    // Marks ascend, so all later ones are in the future as well.
    if (t.After(now)) break;
    if (t.After(last_roll_)) return t;
  }
  return std::nullopt;
}

// Opens, appends and closes on each call, with no size check or roll, so entries arriving after
// Close still reach the file. The caller holds mu_.
Error RollingWriter::writeAfterClose(std::string_view bytes) {
  const int fd = ::open(config_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        config_.mode != 0 ? config_.mode : kFileMode);
  if (fd < 0) return lib::SysErrorFromErrno("open", config_.filename);
  Error err = lib::WriteAll(fd, bytes, config_.filename);
  ::close(fd);
  return err;
}

Error RollingWriter::Sync() {
  // Flushes before taking mu_, which writeEntries locks for itself. A sync error takes precedence
  // over a flush error.
  Error flushed = combiner_.Flush(write_batch_);
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return lib::SysErrorFromErrno("sync", config_.filename);
  return flushed;
}

// Flushes, closes the file, then stops the threads. A later call finds closed_ set and returns
// after its flush, without joining again. mu_ is released before the joins because scheduleLoop
// may need it to finish.
Error RollingWriter::Close() {
  Error err = combiner_.Flush(write_batch_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return err;
    closed_ = true;
    if (fd_ >= 0 && ::close(fd_) != 0 && !err) err = lib::SysErrorFromErrno("close", config_.filename);
    fd_ = -1;
  }
  {
    std::lock_guard lock(work_mu_);
    // stop_ is atomic since cleanup reads it without a lock, but it is set under work_mu_ so that
    // a thread between testing its condition and going to sleep can't miss the wakeup.
    stop_.store(true);
  }
  work_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (schedule_thread_.joinable()) schedule_thread_.join();
  return err;
}

void RollingWriter::waitForCleanupForTest() {
  std::unique_lock lock(work_mu_);
  // Waits only for requests made so far; later ones don't prolong it, and stopping ends it.
  const uint64_t target = requested_;
  work_cv_.wait(lock, [&] { return handled_ >= target || stop_.load(); });
}

// ---- background work ----

void RollingWriter::cleanupLoop() {
  std::unique_lock lock(work_mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_.load() || handled_ < requested_; });
    if (stop_.load()) return;
    // Noted before the pass: if requested_ goes from 3 to 4 during cleanup, handled_ becomes 3 and
    // the loop runs again. Several requests waiting together share one pass.
    const uint64_t target = requested_;
    // roll takes work_mu_ while holding mu_, so keeping it during a long compression would block
    // writers.
    lock.unlock();
    cleanup();
    lock.lock();
    handled_ = target;
    work_cv_.notify_all();
  }
}

void RollingWriter::cleanup() {
  struct Backup {
    std::string path;
    lib::Time time;
    bool compressed;
  };
  std::vector<Backup> backups;
  DIR* dir = ::opendir(names_.dir().c_str());
  if (dir == nullptr) {
    warn(lib::Sprintf("[ERROR] log file %s: listing backups: %v", config_.filename,
                      lib::SysErrorFromErrno("open", names_.dir())));
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    // Names that parse doesn't recognise are never touched, and neither is the live file, which
    // lacks the dash and timestamp.
    if (std::optional<BackupNames::Parsed> p = names_.parse(e->d_name))
      backups.push_back(Backup{names_.dir() + "/" + e->d_name, p->time, p->compressed});
  }
  ::closedir(dir);
  // Newest first, so the count below reaches the limit at the oldest ones.
  std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  auto remove = [&](const Backup& b) {
    // A file that is already gone counts as removed.
    if (::unlink(b.path.c_str()) != 0 && errno != ENOENT)
      warn(lib::Sprintf("[ERROR] log file %s: %v", config_.filename, lib::SysErrorFromErrno("remove", b.path)));
  };
  std::vector<Backup> kept;
  // A compressed and an uncompressed file of one roll count once.
  std::vector<lib::Time> stamps;
  // The cap keeps the product in range: 100000 days are 8.64e18 nanoseconds, just below the signed
  // 64-bit limit of about 9.22e18.
  const lib::Time cutoff = lib::Now().Add(-lib::kHour * 24 * std::min(config_.max_age_days, 100000));
  for (const Backup& b : backups) {
    if (std::find(stamps.begin(), stamps.end(), b.time) == stamps.end()) stamps.push_back(b.time);
    // Counts distinct times, not files. With a limit of 2 and files of times T3, T2, T2 and T1,
    // only T1 makes a third stamp and is removed. Zero or less turns the limit off, as it does for
    // the age.
    if (config_.max_backups > 0 && stamps.size() > static_cast<size_t>(config_.max_backups)) {
      remove(b);
    } else if (config_.max_age_days > 0 && b.time.Before(cutoff)) {
      remove(b);
    } else {
      kept.push_back(b);
    }
  }
  if (config_.compression == Compression::kNone) return;
  for (const Backup& b : kept) {
    // Once stopping, the remaining files are skipped so that Close doesn't wait for them; the
    // cleanup requested at the next opening can take them up.
    if (b.compressed || stop_.load()) continue;
    if (Error err = compressBackup(b.path, config_.compression, stop_))
      warn(lib::Sprintf("[ERROR] log file %s: compressing %s: %v", config_.filename, b.path, err));
  }
}

void RollingWriter::scheduleLoop() {
  std::unique_lock lock(work_mu_);
  while (!stop_.load()) {
    const lib::Time now = lib::Now();
    std::optional<lib::Time> next;
    const lib::Time today = midnight(now);
    // Looks into tomorrow when today's marks have passed: with a mark at 06:30 and now 07:00, the
    // second round finds tomorrow's 06:30.
    for (int day = 0; day < 2 && !next; day++) {
      const lib::Time base = today.Add(lib::kHour * 24 * day);
      for (int m : marks_) {
        const lib::Time t = base.Add(lib::kMinute * m);
        if (t.After(now)) {
          next = t;
          break;
        }
      }
    }
    if (!next || next->Sub(now) > lib::kHour * 25) {
      work_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return stop_.load(); });
      continue;
    }
    // Returns true only when stopping. A wakeup from a roll leaves the condition false and the
    // wait goes on; running out of time means the mark has come.
    if (work_cv_.wait_for(lock, next->Sub(now).ToChrono(), [&] { return stop_.load(); })) return;
    // roll locks work_mu_ itself, and writers take mu_ before it, so holding it here would
    // deadlock.
    lock.unlock();
    {
      std::lock_guard write_lock(mu_);
      // A write may have rolled for this mark already, which sets last_roll_ to it and makes this
      // test fail. With no file open there is nothing to roll.
      if (!closed_ && fd_ >= 0 && last_roll_.Before(*next)) {
        if (Error err = roll("time", lib::Now())) {
          warn(lib::Sprintf("[ERROR] log file %s: scheduled roll: %v", config_.filename, err));
        } else {
          last_roll_ = *next;
        }
      }
    }
    lock.lock();
  }
}

}  // namespace ferni::logging
