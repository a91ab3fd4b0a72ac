/*
 * Encodes the server and its name first and fills cfg afterwards, so an encoding failure leaves
 * cfg untouched.
 */
#include "modules/fernihttp/command_config.h"

#include <string>

#include "ferni/logging.h"
#include "lib/json/record.h"

namespace ferni::fernihttp {

lib::Error FillOneCommandConfig(Config& cfg, std::string_view serverName, const std::shared_ptr<Server>& server,
                                bool debug) {
  // Servers are encoded through a pointer, as the http app holds them.
  lib::Result<std::string> serverJSON = lib::json::Marshal(server);
  if (!serverJSON) return serverJSON.error();
  lib::Result<std::string> name = lib::json::Marshal(std::string(serverName));
  if (!name) return name.error();
  cfg.admin.emplace().disabled = true;
  cfg.admin->config.emplace().persist = false;
  if (debug) {
    auto log = std::make_shared<CustomLog>();
    log->level = "DEBUG";
    cfg.logging.emplace().logs["default"] = std::move(log);
  }
  // The name is already encoded with its quotes, so special characters in it cannot break the
  // JSON: srv gives {"servers":{"srv":...}}.
  cfg.apps_raw["http"] = lib::json::RawJSON(R"({"servers":{)" + *name + ":" + *serverJSON + "}}");
  return {};
}

}  // namespace ferni::fernihttp
