// A log file that rolls: when it would grow past a size, after an interval,
// or at chosen minutes and times of day, the file is renamed to a backup
// named by the time and reason of the roll, and a new file starts. Old
// backups are deleted by count and age and compressed, in the background.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ferni/logging.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"
#include "modules/logging/backup_compression.h"
#include "modules/logging/write_combiner.h"

namespace ferni::logging {

struct RollingConfig {
  std::string filename;
  int64_t max_size = 0;   // bytes
  int max_age_days = 0;   // 0 or less: backups are not deleted by age
  int max_backups = 0;    // 0 or less: backups are not deleted by count
  bool local_time = false;
  Compression compression = Compression::kNone;
  lib::Duration interval;  // 0: no rolling by interval
  std::string backup_time_format;
  std::vector<int> minutes;       // minutes of every hour
  std::vector<std::string> at;    // "H:M" times of day
  mode_t mode = 0;                // 0: a new file keeps the mode of the one it replaces
};

// How backups are named: in the file's directory, the base name without
// its extension, "-", the timestamp, "-", the reason, the extension.
class BackupNames {
 public:
  // Warns on standard error and uses the default layout when `layout` does
  // not read back the times it writes.
  BackupNames(std::string filename, std::string_view layout, bool local_time);

  static constexpr std::string_view kDefaultLayout = "2006-01-02T15-04-05.000";

  // The backup name for a roll at t for reason, without a suffix.
  std::string name(const lib::Time& t, std::string_view reason) const;

  struct Parsed {
    lib::Time time;
    bool compressed = false;
  };
  // The time of a backup of this file by its directory entry name, with or
  // without a compression suffix; nothing for any other name.
  std::optional<Parsed> parse(std::string_view entry) const;

  const std::string& dir() const { return dir_; }
  const std::string& layout() const { return layout_; }

 private:
  std::string dir_;
  std::string prefix_;  // base name without extension, and "-"
  std::string ext_;
  std::string layout_;
  bool local_time_;
};

class RollingWriter final : public WriteCloser {
 public:
  explicit RollingWriter(RollingConfig config);
  ~RollingWriter() override;

  Error Write(std::string_view bytes) override;
  Error Sync() override;
  // Stops the background work and closes the file; later writes append to
  // the file directly, opening and closing it each time.
  Error Close() override;

  // The roll marks as minutes of the day, sorted.
  const std::vector<int>& marks() const { return marks_; }
  // Waits until the background clean-up has handled every roll so far.
  void waitForCleanupForTest();

 private:
  // Under mu_: a batch of whole entries, and one entry.
  Error writeEntries(std::string_view batch, std::span<const uint32_t> entries);
  Error writeEntry(std::string_view bytes);
  bool rollDue(const lib::Time& now) const;
  Error openFirst(size_t pending);
  Error roll(std::string_view reason, const lib::Time& now);
  Error openNew(mode_t mode);
  std::optional<lib::Time> markDue(const lib::Time& now) const;
  lib::Time midnight(const lib::Time& t) const;
  Error writeAfterClose(std::string_view bytes);

  void cleanupLoop();
  void cleanup();
  void scheduleLoop();
  void startThreads();

  const RollingConfig config_;
  const BackupNames names_;
  std::vector<int> marks_;

  const WriteCombiner::WriteFunc write_batch_ = [this](std::string_view batch, std::span<const uint32_t> entries) {
    return writeEntries(batch, entries);
  };
  WriteCombiner combiner_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  lib::Time last_roll_;
  bool closed_ = false;
  bool started_ = false;

  // Clean-up requests, counted so that a test can wait for them.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  uint64_t requested_ = 0;
  uint64_t handled_ = 0;
  std::atomic<bool> stop_{false};
  std::thread cleanup_thread_;
  std::thread schedule_thread_;
};

}  // namespace ferni::logging
