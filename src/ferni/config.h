// The configuration document: its JSON members and what one configuration
// generation fills in while it is set up.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferni/admin_config.h"
#include "ferni/logging.h"
#include "ferni/modules.h"
#include "lib/json/record.h"

namespace ferni {

namespace morvane {
class Storage;
}
class Context;
class FileSystemMap;
class EventEmitter;

// A JSON object whose member names are module names within one namespace.
using ModuleMap = lib::json::RawJSONMap;

class Config {
 public:
  std::optional<AdminConfig> admin;
  std::optional<Logging> logging;
  lib::json::RawJSON storage_raw;  // "storage": one storage module named by "module"
  ModuleMap apps_raw;              // "apps": keyed by app name

  // ---- filled by one generation, never in JSON ----
  std::map<std::string, std::shared_ptr<Module>, std::less<>> apps;
  std::map<std::string, Error, std::less<>> failed_apps;
  std::shared_ptr<morvane::Storage> storage;
  EventEmitter* event_emitter = nullptr;  // owned through `apps`
  std::function<void(Error)> cancel_func;
  std::shared_ptr<FileSystemMap> file_systems;
};
FERNI_JSON_FIELDS(Config, (admin, "admin", omitempty), (logging, "logging", omitempty),
                  (storage_raw, "storage", omitempty, module("ferni.storage", "module")),
                  (apps_raw, "apps", omitempty, module("")));

// The events app's hook for the core: emits a named event with data.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void EmitEvent(Context& ctx, std::string_view name) = 0;
};

}  // namespace ferni
