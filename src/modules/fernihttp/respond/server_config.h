// The configuration that the respond command runs: one server of the http
// app per port, each with a single route that answers every request with
// the same static response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp::respond {

// Server number n, listening on `listen` (whose port is `port`, 0 when it
// has none), with the body template rendered for it; access logging on
// when asked.
lib::Result<std::shared_ptr<Server>> buildHTTPServer(int64_t n, unsigned port, const std::string& listen, int status,
                                                     const lib::http::Header& headers, std::string_view body,
                                                     bool access_log);

// The whole configuration: no admin endpoint and nothing saved, the
// servers named "static0", "static1", ... in order, and debug-level
// logging when asked.
lib::Result<std::string> respondConfig(const std::vector<std::shared_ptr<Server>>& servers, bool debug);

}  // namespace ferni::fernihttp::respond
