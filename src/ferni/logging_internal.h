// What the parts of the logging setup share among themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ferni/logging.h"

namespace ferni::logging_internal {

// One reference to a pooled writer held on behalf of a logger that may
// outlive the configuration that opened the writer (the default logger,
// the plain log's sink), so that logger never writes to a closed writer.
class WriterPin {
 public:
  WriterPin() = default;
  // Takes a reference to the writer under key, which must be open; an
  // empty pin when it is not.
  static WriterPin Take(const std::string& key);
  WriterPin(WriterPin&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
  WriterPin& operator=(WriterPin&& other) noexcept;
  WriterPin(const WriterPin&) = delete;
  WriterPin& operator=(const WriterPin&) = delete;
  ~WriterPin() { Release(); }

  // Drops the reference; the writer closes when nobody else holds it.
  void Release();

 private:
  std::optional<std::string> key_;
};

// Drops one reference to the pooled writer under key, printing a failure
// to close it through the plain log.
void releaseWriter(const std::string& key);

// A log on standard error at info level with the default encoder, opened
// outside the writer pool; the plain log is redirected into its logger.
struct DefaultCustomLog {
  std::shared_ptr<CustomLog> log;
  lib::log::Logger logger;
};
DefaultCustomLog newDefaultProductionLog();

// Installs `next` as the process default logger, keeping `pin` for as long
// as it stays installed. Returns what it replaced; the caller releases the
// old pin once it is done writing through the old logger.
struct ReplacedDefault {
  lib::log::Logger logger;
  std::shared_ptr<const CustomLog> log;
  WriterPin pin;
};
ReplacedDefault installDefault(DefaultCustomLog next, WriterPin pin);

// From now on the plain log writes into logger, holding pin meanwhile.
void redirectPlainLog(lib::log::Logger logger, WriterPin pin);

// Sets up a log outside any configuration: the standard-error writer,
// opened directly, the default encoder for it, info level.
struct LogAccess {
  static void setUpOnStderr(BaseLog& log);
};

}  // namespace ferni::logging_internal
