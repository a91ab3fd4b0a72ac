// Logger: the structured logger that the rest of the system writes through.
//
//   log::Log().Named("admin").Info("stopped", log::String("address", addr), log::Err(err));
//
// A Logger is a cheap value (two shared pointers): copy it, derive named
// children and children with context fields; all of them share the cores
// underneath. Every method is safe to call from many threads at once.
#pragma once

#include <concepts>
#include <optional>
#include "lib/log/source_location.h"
#include <span>
#include <string>
#include <string_view>

#include "lib/log/core.h"
#include "lib/log/field.h"
#include "lib/log/level.h"
#include "lib/log/write_syncer.h"

namespace ferni::lib::log {

// The message of a log call together with where the call was made; made
// implicitly from any text.
struct Message {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& text, SourceLocation where = SourceLocation::current())
      : text(text), where(where) {}

  std::string_view text;
  SourceLocation where;
};

struct LoggerOptions {
  // Entries carry the source file and line of the log call.
  bool add_caller = false;
  // Entries at and above this level carry a stack trace.
  std::optional<Level> stack_level;
  // DPanic entries abort the process, as Panic entries always do.
  bool development = false;
  // Where failures to write entries are reported; standard error when null.
  WriteSyncerPtr error_output;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(CorePtr core, LoggerOptions options = {});

  const CorePtr& core() const { return core_; }
  // The dot-joined names given by Named; empty for none.
  std::string_view name() const;
  const LoggerOptions& options() const;

  // A child whose name is this logger's name, a dot and `name` (or just
  // `name` when this logger has none). An empty name changes nothing.
  Logger Named(std::string_view name) const;
  // A child whose entries carry these fields before their own.
  Logger With(std::span<const Field> fields) const;
  template <class... F>
    requires(std::convertible_to<F, Field> && ...)
  Logger With(F&&... fields) const {
    if constexpr (sizeof...(F) == 0) {
      return *this;
    } else {
      const Field array[] = {Field(std::forward<F>(fields))...};
      return With(std::span<const Field>(array));
    }
  }
  // The same logger with other options.
  Logger WithOptions(LoggerOptions options) const;

  bool Enabled(Level level) const { return core_->Enabled(level); }

  // The fast path for costly fields: nothing is built unless the returned
  // entry is true.
  //   if (auto ce = logger.Check(Level::kDebug, "state")) ce.Write(log::String("dump", dump()));
  CheckedEntry Check(Level level, Message msg) const;

  template <class... F>
    requires(std::convertible_to<F, Field> && ...)
  void Log(Level level, Message msg, F&&... fields) const {
    if (!shouldLog(level)) return;
    if constexpr (sizeof...(F) == 0) {
      write(level, msg, {});
    } else {
      const Field array[] = {Field(std::forward<F>(fields))...};
      write(level, msg, array);
    }
  }
  void Log(Level level, Message msg, std::span<const Field> fields) const {
    if (shouldLog(level)) write(level, msg, fields);
  }

#define FERNI_LOG_LEVEL_METHOD(name, level)                                          \
  template <class... F>                                                              \
    requires(std::convertible_to<F, Field> && ...)                                   \
  void name(Message msg, F&&... fields) const {                                      \
    Log(level, msg, std::forward<F>(fields)...);                                     \
  }                                                                                  \
  void name(Message msg, std::span<const Field> fields) const { Log(level, msg, fields); }
  FERNI_LOG_LEVEL_METHOD(Debug, Level::kDebug)
  FERNI_LOG_LEVEL_METHOD(Info, Level::kInfo)
  FERNI_LOG_LEVEL_METHOD(Warn, Level::kWarn)
  FERNI_LOG_LEVEL_METHOD(Error, Level::kError)
  // Aborts after logging in development mode.
  FERNI_LOG_LEVEL_METHOD(DPanic, Level::kDPanic)
  // Aborts after logging, whether or not the entry was written.
  FERNI_LOG_LEVEL_METHOD(Panic, Level::kPanic)
  // Exits with status 1 after logging, whether or not the entry was written.
  FERNI_LOG_LEVEL_METHOD(Fatal, Level::kFatal)
#undef FERNI_LOG_LEVEL_METHOD

  // Flushes whatever the cores' writers buffer.
  lib::Error Sync() const { return core_->Sync(); }

 private:
  struct State;
  static std::shared_ptr<const State> emptyState();

  // Levels that end the process are always checked, for their consequence.
  bool shouldLog(Level level) const { return level >= Level::kDPanic || core_->Enabled(level); }
  void write(Level level, const Message& msg, std::span<const Field> fields) const;
  bool check(Level level, const Message& msg, CheckedEntry& ce) const;

  CorePtr core_;
  std::shared_ptr<const State> state_;
};

// The process-wide default logger, for code that has no logger of its own.
// Fetch it afresh for each use: it is replaced when a configuration loads.
// Until then it writes JSON lines at info level and above to standard error.
Logger Log();

// Writes JSON lines at info level and above to standard error.
Logger NewProductionLogger();
// Writes console lines at debug level and above to standard error, with
// callers, stack traces from warn on, and DPanic aborting.
Logger NewDevelopmentLogger();

}  // namespace ferni::lib::log
