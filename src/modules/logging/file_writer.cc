/*
 * Turns the settings of a file log writer into an open writer: either one file that is appended
 * to, or a rolling writer. Settings come from JSON or from UnmarshalVoviridod; Provision then
 * expands the file name, and this must happen before OpenWriter, which uses the name as it stands.
 * OpenWriter makes the directory and the file with the wanted modes, then gives the descriptor to
 * AppendFile or closes it and hands the settings to RollingWriter. Numbers left at 0 mean "not
 * set" and get their defaults only in OpenWriter.
 */
#include "modules/logging/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <shared_mutex>

#include "ferni/network_address.h"
#include "ferni/replacer.h"
#include "lib/base/byte_size.h"
#include "lib/base/dir_modes.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "modules/logging/rolling_writer.h"
#include "modules/logging/write_combiner.h"

namespace ferni::logging {

using lib::Errorf;

namespace voviridod = ferniconfig::voviridod;

FERNI_REGISTER_MODULE(FileWriter);

namespace {

// Used when no mode is set (mode 0): only the owner can read or write the log.
constexpr mode_t kDefaultFileMode = 0600;
constexpr mode_t kDefaultDirMode = 0700;

// One file opened for appending. Concurrent entries share write calls (the
// combiner); writes share a lock only with closing, so they never touch a
// descriptor that was closed (and perhaps reused); after closing, each
// write opens the file for itself.
class AppendFile final : public WriteCloser {
 public:
  AppendFile(int fd, std::string path, mode_t mode) : fd_(fd), path_(std::move(path)), mode_(mode) {}
  // The combiner is shut down here, while mu_, fd_ and path_ still exist: they are declared after
  // it and so are destroyed before it, yet its callback uses them. A failed close has no caller to
  // go to.
  ~AppendFile() override {
    combiner_.Shutdown(write_batch_);
    (void)Close();
  }

  Error Write(std::string_view bytes) override { return combiner_.Write(bytes, write_batch_); }

  Error Sync() override {
    // Flushed before mu_ is taken, because the callback locks mu_ itself. The shared lock then
    // keeps Close from closing the descriptor during fsync. After closing there is nothing to
    // sync, and that counts as success.
    Error flushed = combiner_.Flush(write_batch_);
    std::shared_lock lock(mu_);
    if (flushed) return flushed;
    if (fd_ >= 0 && ::fsync(fd_) != 0) return lib::SysErrorFromErrno("sync", path_);
    return {};
  }

  Error Close() override {
    // Flushing under the exclusive lock would deadlock, as the callback needs the shared one.
    Error flushed = combiner_.Flush(write_batch_);
    std::unique_lock lock(mu_);
    if (fd_ < 0) return flushed;
    const int fd = fd_;
    // Cleared before the close, so a second Close does not close the number again, even if this
    // one fails. An error from close takes the place of a flush error.
    fd_ = -1;
    if (::close(fd) != 0) return lib::SysErrorFromErrno("close", path_);
    return flushed;
  }

 private:
  Error write(std::string_view bytes) {
    std::shared_lock lock(mu_);
    if (fd_ >= 0) return lib::WriteAll(fd_, bytes, path_);
    // path_ and mode_ never change, so the rest needs no lock. Each batch after closing opens and
    // closes its own descriptor, and creates the file again if it is gone.
    lock.unlock();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_);
    if (fd < 0) return lib::SysErrorFromErrno("open", path_);
    Error err = lib::WriteAll(fd, bytes, path_);
    ::close(fd);
    return err;
  }

  // Captures `this`, so the object must stay where it is; the mutex member already rules out
  // copies and moves.
  const WriteCombiner::WriteFunc write_batch_ = [this](std::string_view batch, std::span<const uint32_t>) {
    return write(batch);
  };
  WriteCombiner combiner_;
  std::shared_mutex mu_;
  int fd_;
  const std::string path_;
  const mode_t mode_;
};

Result<Compression> compressionOf(const FileWriter& w) {
  // roll_gzip counts only when roll_compression is empty, and unset means gzip. With roll_gzip
  // false and roll_compression "zstd" the result is zstd.
  if (w.roll_compression.empty()) return w.roll_gzip.value_or(true) ? Compression::kGzip : Compression::kNone;
  const std::string c = lib::ToLowerASCII(lib::TrimSpace(w.roll_compression));
  if (c == "none") return Compression::kNone;
  if (c == "gzip") return Compression::kGzip;
  if (c == "zstd") return Compression::kZstd;
  return Errorf("invalid roll_compression: %s", w.roll_compression);
}

}  // namespace

// ---- file modes ----

Result<mode_t> parseFileMode(std::string_view text) {
  // Empty text gives 0, which the file mode settings treat as "not set".
  if (text.empty()) return mode_t{0};
  std::string padded(text.size() < 4 ? 4 - text.size() : 0, '0');
  padded += text;
  // Read as octal: "644" is padded to "0644" and gives 420 in decimal, while a digit 8 or 9 is an
  // error.
  Result<uint64_t> v = lib::ParseUint(padded, 8, 32);
  if (!v) return v.error();
  return static_cast<mode_t>(*v);
}

Error FileMode::UnmarshalJSON(std::string_view raw) {
  // null keeps the mode that is already there.
  if (lib::TrimSpace(raw) == "null") return {};
  std::string text;
  if (Error err = lib::json::Unmarshal(raw, text)) return err;
  Result<mode_t> m = parseFileMode(text);
  if (!m) return m.error();
  mode = *m;
  return {};
}

// At least four octal digits, a form that UnmarshalJSON reads back to the same mode.
void FileMode::MarshalJSON(std::string& out) const { out += lib::Sprintf("\"%04o\"", static_cast<unsigned>(mode)); }

// ---- the module ----

ModuleInfo FileWriter::FerniModule() const { return MakeModuleInfo<FileWriter>("ferni.logging.writers.file"); }

// The expanded name replaces the configured one, so String and OpenWriter both see the final path.
Error FileWriter::Provision(Context&) {
  const Replacer repl;
  Result<std::string> name = repl.ReplaceOrErr(filename, true, true);
  if (!name) return Errorf("invalid filename for log file: %w", name.error());
  filename = std::move(*name);
  return {};
}

std::string FileWriter::String() const {
  Result<std::string> abs = FastAbs(filename);
  return abs ? *abs : filename;
}

Result<WriteCloserPtr> FileWriter::OpenWriter() {
  const bool rolling = roll.value_or(true);

  const std::string dir = lib::ParentDir(filename);
  const std::string how = lib::ToLowerASCII(lib::TrimSpace(dir_mode));
  if (how.empty() || how == "0") {
    if (Error err = lib::MkdirAll(dir, kDefaultDirMode)) return err;
  } else if (how == "inherit") {
    if (Error err = lib::MkdirAllInheritingMode(dir)) return err;
  } else if (how == "from_file") {
    if (Error err = lib::MkdirAllForFileMode(dir, mode.mode != 0 ? mode.mode : kDefaultFileMode)) return err;
  } else {
    // Checked here too, since a dir_mode from JSON has not been through UnmarshalVoviridod.
    Result<mode_t> m = parseFileMode(dir_mode);
    if (!m) return Errorf("dir_mode: %w", m.error());
    if (Error err = lib::MkdirAll(dir, *m)) return err;
  }

  // The mode given to open counts only if the file is created, and the umask takes bits away from
  // it; an explicit mode is therefore enforced below.
  const int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        mode.mode != 0 ? mode.mode : kDefaultFileMode);
  if (fd < 0) return lib::SysErrorFromErrno("open", filename);
  struct stat st;
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (mode.mode != 0) {
    if (!stat_ok) {
      Error err = Errorf("unable to stat log file to see if we need to set permissions: %v",
                         lib::SysErrorFromErrno("stat", filename));
      ::close(fd);
      return err;
    }
    // Only the permission bits are compared. With mode 0666 and umask 022 a new file gets 0644, so
    // it is changed to 0666; a file that already fits is not touched, which matters when another
    // user owns it.
    if ((st.st_mode & 0777) != (mode.mode & 0777) && ::fchmod(fd, mode.mode) != 0) {
      // Built before the close, which may overwrite errno.
      Error err = lib::SysErrorFromErrno("chmod", filename);
      ::close(fd);
      return err;
    }
  }
  // AppendFile owns the descriptor from here on. The roll settings, compression included, are not
  // looked at on this path.
  if (!rolling) return WriteCloserPtr(std::make_shared<AppendFile>(fd, filename, mode.mode != 0 ? mode.mode : kDefaultFileMode));
  // It was opened only so that it exists with the right mode.
  ::close(fd);

  Result<Compression> compression = compressionOf(*this);
  if (!compression) return compression.error();
  RollingConfig c;
  c.filename = filename;
  // Widened to 64 bits before multiplying: 2048 MiB is 2^31 bytes, too much for a 32-bit int. The
  // default of 100 gives 104,857,600.
  c.max_size = static_cast<int64_t>(roll_size_mb != 0 ? roll_size_mb : 100) * 1024 * 1024;
  c.max_age_days = roll_keep_days != 0 ? roll_keep_days : 90;
  c.max_backups = roll_keep != 0 ? roll_keep : 10;
  c.local_time = roll_local_time;
  c.compression = *compression;
  c.interval = roll_interval;
  c.backup_time_format = backup_time_format;
  c.minutes = roll_minutes;
  c.at = roll_at;
  // Passed on as configured: 0 is not replaced by the default here.
  c.mode = mode.mode;
  return WriteCloserPtr(std::make_shared<RollingWriter>(std::move(c)));
}

namespace {

// The items of one or more comma-separated lists, trimmed; an empty item is
// an error.
Result<std::vector<std::string>> listItems(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    for (std::string_view part : lib::Split(arg, ",")) {
      part = lib::TrimSpace(part);
      if (part.empty()) return Error("empty value");
      out.emplace_back(part);
    }
  }
  return out;
}

}  // namespace

Error FileWriter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  // Steps onto the directive's name; exactly one argument, the file name, must follow.
  d.Next();
  if (!d.AllArgs(&filename)) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    // These are switches, so an argument after one is an error.
    if (sub == "roll_disabled" || sub == "roll_uncompressed" || sub == "roll_local_time") {
      if (d.NextArg()) return d.ArgErr();
      if (sub == "roll_disabled") roll = false;
      else if (sub == "roll_uncompressed") roll_gzip = false;
      else roll_local_time = true;
      continue;
    }
    if (sub == "roll_minutes" || sub == "roll_at") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      Result<std::vector<std::string>> items = listItems(args);
      if (!items) return d.Errf("parsing %s: %v", sub, items.error());
      // Items are appended, so repeated lines add up. Times for roll_at stay text here, while
      // minutes must be whole numbers.
      for (const std::string& item : *items) {
        if (sub == "roll_at") {
          roll_at.push_back(item);
          continue;
        }
        Result<int> n = d.IntArg(item, "parsing roll_minutes number: %v");
        if (!n) return n.error();
        roll_minutes.push_back(*n);
      }
      continue;
    }
    std::string arg;
    if (!d.AllArgs(&arg)) return d.ArgErr();
    if (sub == "mode") {
      Result<mode_t> m = parseFileMode(arg);
      if (!m) return d.Errf("parsing mode: %v", m.error());
      mode.mode = *m;
    } else if (sub == "dir_mode") {
      const std::string trimmed(lib::TrimSpace(arg));
      const std::string lower = lib::ToLowerASCII(trimmed);
      if (lower != "inherit" && lower != "from_file") {
        if (Result<mode_t> m = parseFileMode(trimmed); !m) return d.Errf("parsing dir_mode: %v", m.error());
      }
      // The text is stored, not the parsed number, because "inherit" and "from_file" have none;
      // parsing above only reports a bad mode early.
      dir_mode = trimmed;
    } else if (sub == "roll_size") {
      Result<uint64_t> size = lib::ParseByteSize(arg);
      if (!size) return d.Errf("parsing size: %v", size.error());
      constexpr uint64_t kMiB = 1024 * 1024;
      // Rounded up to whole MiB, so 1 byte gives 1 and 1.5 MiB gives 2, and capped to fit an int.
      // A size of 0 stays 0 and so gets the default of 100.
      roll_size_mb = static_cast<int>(std::min<uint64_t>((*size + kMiB - 1) / kMiB, INT32_MAX));
    } else if (sub == "roll_compression") {
      const std::string c = lib::ToLowerASCII(lib::TrimSpace(arg));
      if (c != "none" && c != "gzip" && c != "zstd")
        return d.Err("parsing roll_compression: must be 'none', 'gzip' or 'zstd'");
      roll_compression = c;
    } else if (sub == "roll_keep") {
      Result<int> n = d.IntArg(arg, "parsing roll_keep number: %v");
      if (!n) return n.error();
      roll_keep = *n;
    } else if (sub == "roll_keep_for") {
      Result<lib::Duration> dur = d.DurationArg(arg, "parsing roll_keep_for duration: %v");
      if (!dur) return dur.error();
      if (dur->Nanoseconds() < 0) return d.Errf("negative roll_keep_for duration: %v", *dur);
      const lib::Duration day = lib::kHour * 24;
      // Rounded up to whole days: 36h gives 2, 24h gives 1. A duration of 0 gives 0, which
      // OpenWriter turns into 90 days.
      roll_keep_days = static_cast<int>((dur->Nanoseconds() + day.Nanoseconds() - 1) / day.Nanoseconds());
    } else if (sub == "roll_interval") {
      Result<lib::Duration> dur = d.DurationArg(arg, "parsing roll_interval duration: %v");
      if (!dur) return dur.error();
      roll_interval = *dur;
    } else if (sub == "backup_time_format") {
      backup_time_format = arg;
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::logging
