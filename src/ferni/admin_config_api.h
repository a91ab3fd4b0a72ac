// The admin endpoint's configuration routes: "/config/" reads and edits the
// running configuration by path, "/id/" addresses objects by their "@id",
// "/stop" ends the process.
#pragma once

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni {

lib::async::Task<lib::Error> handleConfig(lib::http::ResponseWriter& w, lib::http::Request& r);
lib::async::Task<lib::Error> handleConfigID(lib::http::ResponseWriter& w, lib::http::Request& r);
lib::async::Task<lib::Error> handleStop(lib::http::ResponseWriter& w, lib::http::Request& r);

}  // namespace ferni
