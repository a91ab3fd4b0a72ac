#include "ferni/logging.h"

#include "ferni/context.h"
#include "ferni/modules.h"

namespace ferni {

lib::Error Logging::openLogs(Context&) {
  // Named logs, sinks, writers and encoders are not configurable yet: every
  // configuration gets a fresh default log on standard error. Entries
  // buffered during start-up are replayed into it.
  lib::log::Logger fresh = lib::log::NewProductionLogger();
  if (!lib::log::UnbufferDefaultLogger(fresh)) lib::log::ReplaceDefaultLogger(fresh);
  return {};
}

lib::log::Logger Logging::Logger(const Module* module) const {
  return Log().Named(module ? module->FerniModule().ID.str() : std::string());
}

}  // namespace ferni
