// Request metrics of the HTTP app: the `metrics` settings and the wrapper
// that counts and times the matched routes of servers.
#pragma once

#include <memory>
#include <string>

#include "ferni/context.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp {

struct MetricsCollectors;

class Metrics {
 public:
  bool per_host = false;
  bool observe_catchall_hosts = false;
  lib::json::RawJSON otlp;

  // Filled by the app.
  std::shared_ptr<MetricsCollectors> collectors;
};
FERNI_JSON_FIELDS(Metrics, (per_host, "per_host", omitempty),
                  (observe_catchall_hosts, "observe_catchall_hosts", omitempty), (otlp, "otlp", omitempty));

class App;

// Gives the app's metrics fresh collectors in the configuration's registry;
// with scan, also learns the hosts the configuration names and sets up the
// OTLP export.
lib::Error provisionMetrics(Context& ctx, App& app, bool scan = true);
// Ends the OTLP export, if any.
lib::Error shutdownMetrics(App& app);

// next, counted and timed under the route's handler name.
std::shared_ptr<Handler> newMetricsInstrumentedRoute(const Context& ctx, const std::string& handler_name,
                                                     std::shared_ptr<Handler> next, std::shared_ptr<Metrics> metrics);

}  // namespace ferni::fernihttp
