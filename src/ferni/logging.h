// The "logging" member of the configuration: named logs, each a writer, an
// encoder and a minimum level, selected per logger name; the process-wide
// default logger and the pool that keeps log writers open across reloads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/usagepool.h"
#include "lib/json/record.h"
#include "lib/log/buffer_core.h"
#include "lib/log/core.h"
#include "lib/log/default_logger.h"
#include "lib/log/logger.h"
#include "lib/log/plain_log.h"
#include "lib/log/write_syncer.h"

namespace ferni {

class Context;
class Module;
namespace logging_internal {
struct LogAccess;
}

using lib::log::Log;

// What a writer module opens: a destination for encoded entries that the
// writer pool closes when no configuration uses it any longer. Writes may
// come from many threads at once.
class WriteCloser : public lib::log::WriteSyncer {
 public:
  virtual Error Close() = 0;
  // Most destinations have nothing to flush.
  Error Sync() override { return {}; }
};
using WriteCloserPtr = std::shared_ptr<WriteCloser>;

// The interface of writer modules ("ferni.logging.writers").
class WriterOpener {
 public:
  virtual ~WriterOpener() = default;
  virtual Result<WriteCloserPtr> OpenWriter() = 0;
  // The destination, for messages.
  virtual std::string String() const = 0;
  // Writers with the same key share one open writer.
  virtual std::string WriterKey() const = 0;
};

// Encoder modules that choose their default format from the log's writer.
class ConfiguresFormatterDefault {
 public:
  virtual ~ConfiguresFormatterDefault() = default;
  virtual Error ConfigureDefaultFormat(const WriterOpener& writer) = 0;
};

struct LogSampling {
  int64_t interval = 0;  // nanoseconds
  int first = 0;
  int thereafter = 0;
};
FERNI_JSON_FIELDS(LogSampling, (interval, "interval", omitempty), (first, "first", omitempty),
                  (thereafter, "thereafter", omitempty));

class Logging;

// What every log has: where entries go, how they are encoded, from which
// level on, sampled or not, decorated or not.
class BaseLog {
 public:
  lib::json::RawJSON writer_raw;   // "writer": a "ferni.logging.writers" module named by "output"
  lib::json::RawJSON encoder_raw;  // "encoder": a "ferni.logging.encoders" module named by "format"
  lib::json::RawJSON core_raw;     // "core": a "ferni.logging.cores" module named by "module"
  std::string level;
  std::optional<LogSampling> sampling;
  bool with_caller = false;
  int with_caller_skip = 0;
  std::string with_stacktrace;

  // Built by provisioning.
  const lib::log::CorePtr& core() const { return core_; }
  // The writer module (the standard-error writer when none was configured).
  const WriterOpener* writerOpener() const { return writer_opener_; }
  bool hasWriterModule() const { return writer_module_ != nullptr; }

  struct Options {
    lib::log::LoggerOptions options;
    Error err;  // the options built before the failure are kept
  };
  Options buildOptions() const;

 protected:
  friend class Logging;
  friend struct logging_internal::LogAccess;
  Error provisionCommon(Context& ctx, Logging& logging);
  void buildCore();

  std::shared_ptr<Module> writer_module_;  // null: the default standard-error writer
  std::shared_ptr<Module> default_writer_;
  WriterOpener* writer_opener_ = nullptr;
  WriteCloserPtr writer_;
  std::shared_ptr<Module> encoder_module_;
  std::shared_ptr<const lib::log::Encoder> encoder_;
  lib::log::Level level_ = lib::log::Level::kInfo;
  lib::log::CorePtr core_;
};
FERNI_JSON_FIELDS(BaseLog, (writer_raw, "writer", omitempty, module("ferni.logging.writers", "output")),
                  (encoder_raw, "encoder", omitempty, module("ferni.logging.encoders", "format")),
                  (core_raw, "core", omitempty, module("ferni.logging.cores", "module")),
                  (level, "level", omitempty), (sampling, "sampling", omitempty),
                  (with_caller, "with_caller", omitempty), (with_caller_skip, "with_caller_skip", omitempty),
                  (with_stacktrace, "with_stacktrace", omitempty));

// The members of BaseLog, for the records that extend it.
#define FERNI_BASE_LOG_FIELDS                                                                             \
  (writer_raw, "writer", omitempty, module("ferni.logging.writers", "output")),                           \
      (encoder_raw, "encoder", omitempty, module("ferni.logging.encoders", "format")),                    \
      (core_raw, "core", omitempty, module("ferni.logging.cores", "module")), (level, "level", omitempty), \
      (sampling, "sampling", omitempty), (with_caller, "with_caller", omitempty),                         \
      (with_caller_skip, "with_caller_skip", omitempty), (with_stacktrace, "with_stacktrace", omitempty)

// A named log; it may restrict itself to some logger names.
class CustomLog : public BaseLog {
 public:
  // Logger-name namespaces: dotted prefixes such as "http.log.access".
  std::vector<std::string> include;
  // The same, plus "*" (every name but ".") and "." (only ".").
  std::vector<std::string> exclude;

  // Whether the log admits the logger `name`; with `module_id` set, whether
  // it could admit some logger of the module with that ID.
  bool loggerAllowed(std::string_view name, bool module_id) const;
  bool hasRules() const { return !include.empty() || !exclude.empty(); }

 private:
  friend class Logging;
  Error provision(Context& ctx, Logging& logging);
};
FERNI_JSON_FIELDS(CustomLog, FERNI_BASE_LOG_FIELDS, (include, "include", omitempty),
                  (exclude, "exclude", omitempty));

// The log that receives the process's plain text log.
class SinkLog : public BaseLog {
 private:
  friend class Logging;
  Error provision(Context& ctx, Logging& logging);
};
FERNI_JSON_FIELDS(SinkLog, FERNI_BASE_LOG_FIELDS);

// The configuration document's "logging" member.
class Logging {
 public:
  std::shared_ptr<SinkLog> sink;
  std::map<std::string, std::shared_ptr<CustomLog>> logs;

  // Sets up the sink, the default log (which becomes the process default
  // logger at once) and the other named logs of a configuration being
  // provisioned, and arranges for closeLogs when ctx is cancelled.
  Error openLogs(Context& ctx);
  // Releases every writer this configuration took from the writer pool.
  void closeLogs();
  // A logger named by the module's ID that writes to every log admitting
  // that ID; one that writes nothing when none does. Before openLogs, the
  // default logger named by the ID.
  lib::log::Logger Logger(const Module* module) const;

  // The writer keys taken from the pool, one per successful open, in order.
  const std::vector<std::string>& writerKeys() const { return writer_keys_; }

 private:
  friend class BaseLog;
  struct Opened {
    WriteCloserPtr writer;
    bool opened = false;  // by this call, not shared from the pool
  };
  Result<Opened> openWriter(WriterOpener& opener);
  Error setupNewDefault(Context& ctx);

  std::vector<std::string> writer_keys_;
};
FERNI_JSON_FIELDS(Logging, (sink, "sink", omitempty), (logs, "logs", omitempty));

// The level of a configured level name ("" is info; placeholders of the
// env, system and time families are replaced first).
Result<lib::log::Level> parseLevel(std::string_view text);

// The process-wide pool of open log writers, keyed by writer key.
UsagePool& LogWriterPool();

// ---- the default logger ----

// Makes the default logger one that keeps entries of info level and above
// in memory until the first configuration loads (or UnbufferDefaultLogger);
// returns it, the logger it replaced and the buffer.
lib::log::BufferedDefault BufferedLog();
// When the default logger is still the buffering one, replays the buffer
// into `logger` and makes `logger` the default; otherwise does nothing.
using lib::log::UnbufferDefaultLogger;

// The log behind the process default logger.
std::shared_ptr<const CustomLog> DefaultLog();

}  // namespace ferni
