// The process-wide default logger and the "logging" member of the
// configuration. Until named logs, writers and encoders are configurable, the
// default logger writes to standard error and every module logs through it.
#pragma once

#include "lib/json/record.h"
#include "lib/log/default_logger.h"
#include "lib/log/logger.h"
#include "lib/log/plain_log.h"

namespace ferni {

class Context;
class Module;

using lib::log::Log;
using lib::log::PlainLog;

// The configuration document's "logging" member.
struct Logging {
  lib::json::RawJSON sink;
  lib::json::RawJSONMap logs;

  // Makes this configuration's default log the process default.
  lib::Error openLogs(Context& ctx);
  // The logger for a module: named by the module's ID.
  lib::log::Logger Logger(const Module* module) const;
};
FERNI_JSON_FIELDS(Logging, (sink, "sink", omitempty), (logs, "logs", omitempty));

}  // namespace ferni
