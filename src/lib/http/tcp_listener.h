// A plain TCP listener, for serving without the configuration's listener
// pool (tools, benchmarks, tests). Accept may be awaited from several loops
// at once; each gets the connections it accepts.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/net/listener.h"

namespace ferni::lib::http {

// Listens on "host:port" ("127.0.0.1:0" picks a free port; Addr() tells it).
// Destroy it only once no Accept is pending (after Close, when the serving
// loops have returned), and before the loops it accepted on are destroyed.
Result<std::unique_ptr<net::Listener>> ListenTCP(std::string_view address, int backlog = 4096);

}  // namespace ferni::lib::http
