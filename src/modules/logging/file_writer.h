// The file writer: a log written to a file, by default one that rolls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/time/duration.h"

namespace ferni::logging {

// Permission bits written in JSON as a string of octal digits: "644" and
// "0644" are the same; written back with at least four digits.
struct FileMode {
  mode_t mode = 0;

  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return mode == 0; }
};
Result<mode_t> parseFileMode(std::string_view text);

class FileWriter final : public Module,
                         public Provisioner,
                         public WriterOpener,
                         public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string filename;
  FileMode mode;          // 0: new files get 0600, existing ones keep theirs
  std::string dir_mode;   // octal, "inherit" or "from_file"; empty: 0700
  std::optional<bool> roll;  // absent: on
  int roll_size_mb = 0;
  lib::Duration roll_interval;
  std::vector<int> roll_minutes;
  std::vector<std::string> roll_at;
  std::optional<bool> roll_gzip;  // absent: on
  std::string roll_compression;   // "none", "gzip", "zstd"; empty: by roll_gzip
  bool roll_local_time = false;
  int roll_keep = 0;
  int roll_keep_days = 0;
  std::string backup_time_format;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Result<WriteCloserPtr> OpenWriter() override;
  std::string String() const override;
  std::string WriterKey() const override { return "file:" + filename; }
  // file NAME, then an optional block of settings.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(FileWriter, (filename, "filename", omitempty), (mode, "mode", omitempty),
                  (dir_mode, "dir_mode", omitempty), (roll, "roll", omitempty),
                  (roll_size_mb, "roll_size_mb", omitempty), (roll_interval, "roll_interval", omitempty),
                  (roll_minutes, "roll_minutes", omitempty), (roll_at, "roll_at", omitempty),
                  (roll_gzip, "roll_gzip", omitempty), (roll_compression, "roll_compression", omitempty),
                  (roll_local_time, "roll_local_time", omitempty), (roll_keep, "roll_keep", omitempty),
                  (roll_keep_days, "roll_keep_days", omitempty),
                  (backup_time_format, "backup_time_format", omitempty));

}  // namespace ferni::logging
