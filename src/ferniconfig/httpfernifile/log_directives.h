// Access logging of a site: the log directive (whose block parser also reads
// the global log option) and the handler directives log_skip (skip_log),
// log_name and log_level, which set the request variables the HTTP server's
// access logger reads.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ferni/logging.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/error.h"
#include "modules/fernihttp/handler.h"

namespace ferni::ferniconfig::httpfernifile {

// The value of a "custom_log" ConfigValue (held by value). Both the log
// directive and the global log option produce it; the setup puts each named
// one into the document's logging, and the servers map host names to the
// site logs' names.
struct namedCustomLog {
  std::string name;                    // empty: a site log that names and configures nothing
  std::vector<std::string> hostnames;  // the site log's hostnames lines
  std::shared_ptr<CustomLog> log;      // null when the block configured nothing
  bool noHostname = false;
};

// The log directive of a site block: one "custom_log" value.
Result<std::vector<ConfigValue>> parseLog(Helper& h);

// The log block behind the directive and the global option. globalLogNames
// is null for the site form; for the global form it holds the names the
// earlier global log options defined and receives this one.
Result<std::vector<ConfigValue>> parseLogHelper(Helper& h, std::set<std::string>* globalLogNames);

// Handler directives: each gives a vars handler setting "log_skip" (true),
// "access_logger_names" (a list of names) or "log_level" (debug, info, warn
// or error).
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseLogSkip(Helper& h);
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseLogName(Helper& h);
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseLogLevel(Helper& h);

}  // namespace ferni::ferniconfig::httpfernifile
