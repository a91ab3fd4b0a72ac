/*
 * Sends parser warnings to an installed function or, without one, to the process's default log.
 * The installed function is shared by the whole process and guarded by one mutex.
 */
#include "ferniconfig/voviridod/log.h"

#include <memory>
#include <mutex>

#include "lib/log/logger.h"

namespace ferni::ferniconfig::voviridod {
namespace {

std::mutex& loggerMutex() {
  static std::mutex m;
  return m;
}

// Hold loggerMutex() while using the returned reference; null means the default log.
std::shared_ptr<const WarningLogger>& installedLogger() {
  static std::shared_ptr<const WarningLogger> logger;
  return logger;
}

// The process's default logger (named, when logger is not empty).
void writeToLog(std::string_view logger, std::string_view message, std::span<const LogField> fields) {
  std::vector<lib::log::Field> out;
  out.reserve(fields.size());
  for (const LogField& f : fields) {
    if (const auto* s = std::get_if<std::string>(&f.value)) out.push_back(lib::log::String(f.key, *s));
    else out.push_back(lib::log::Strings(f.key, std::get<std::vector<std::string>>(f.value)));
  }
  lib::log::Log().Named(logger).Warn(message, std::span<const lib::log::Field>(out));
}

}  // namespace

void SetWarningLogger(WarningLogger logger) {
  std::lock_guard lock(loggerMutex());
  // An empty function is stored as null, since calling it would throw.
  installedLogger() = logger ? std::make_shared<const WarningLogger>(std::move(logger)) : nullptr;
}

void logWarning(std::string_view logger, std::string_view message, std::span<const LogField> fields) {
  // The copy keeps the function alive if it is replaced meanwhile, and calling it after unlocking
  // lets it call SetWarningLogger itself without a deadlock.
  std::shared_ptr<const WarningLogger> installed;
  {
    std::lock_guard lock(loggerMutex());
    installed = installedLogger();
  }
  if (installed) (*installed)(logger, message, fields);
  else writeToLog(logger, message, fields);
}

}  // namespace ferni::ferniconfig::voviridod
