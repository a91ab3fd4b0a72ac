// The plain text log: the process-wide line logger for the few places that
// write a line of text rather than a structured entry. Every line becomes
// one info entry of a structured logger, its message the line with
// surrounding white space removed.
#pragma once

#include <optional>
#include "lib/log/source_location.h"
#include <string_view>

#include "lib/log/logger.h"
#include "lib/log/write_syncer.h"

namespace ferni::lib::log {

// Writes one line through the plain text log.
void PlainLog(std::string_view line, SourceLocation where = SourceLocation::current());

// From now on the plain text log writes into `logger`. Until the first
// redirection it follows the default logger (Log()).
void RedirectPlainLog(Logger logger);

// A writer that turns each write into one info entry of a logger, for
// components that report through a byte stream.
class PlainLogWriter final : public WriteSyncer {
 public:
  explicit PlainLogWriter(Logger logger) : logger_(std::move(logger)) {}
  lib::Error Write(std::string_view bytes) override;
  lib::Error Sync() override { return {}; }

 private:
  Logger logger_;
};

}  // namespace ferni::lib::log
