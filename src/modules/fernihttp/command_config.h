// What the one-command servers (file-server, reverse-proxy) run: their one
// HTTP server under a name of their own, no admin endpoint, nothing saved,
// and debug logs when asked for.
#pragma once

#include <memory>
#include <string_view>

#include "ferni/config.h"
#include "lib/base/error.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {

lib::Error FillOneCommandConfig(Config& cfg, std::string_view serverName, const std::shared_ptr<Server>& server,
                                bool debug);

}  // namespace ferni::fernihttp
