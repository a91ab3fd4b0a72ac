// Request metrics of the HTTP app: the `metrics` settings, the wrapper that
// counts and times the matched routes of servers, and the optional OTLP
// export of the configuration's metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ferni/context.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"

namespace ferni::lib::http {
class Request;
}
namespace ferni::lib::otlp {
class PeriodicReader;
}

namespace ferni::fernihttp {

class App;
struct MetricsCollectors;
class MetricsHosts;

// The label value of every host the host label may not name.
inline constexpr std::string_view kOtherHostLabel = "_other";

class Metrics {
 public:
  // Adds the label "host" to every collector.
  bool per_host = false;
  // With per_host, hosts beyond the configured names get label values too,
  // up to a fixed number of them per configuration (see MetricsHosts).
  bool observe_catchall_hosts = false;
  // Also export the configuration's metrics over OTLP.
  bool otlp = false;

  Metrics();
  ~Metrics();

  // Learns the host names of the app's host matchers (top-level and named
  // routes, and routes nested in subroutes as far as their raw JSON shows
  // them) and whether any server has TLS connection policies.
  void scanConfigForHosts(const App& app);
  // With otlp: the periodic OTLP export of the configuration's registry,
  // set up from the OTEL_* environment.
  lib::Error provisionOTLP(Context& ctx, const lib::log::Logger& logger);
  // Flushes and ends the OTLP export; nothing without one.
  lib::async::Task<lib::Error> shutdown(lib::async::Ctx ctx);

  // Whether the host (the Host value as received) is its own label value.
  bool shouldAllowHostMetrics(std::string_view host, bool is_tls) const;
  // The host label: the lower-cased Host value when allowed, else "_other"
  // (the view lives as long as this Metrics); returned as a small index
  // for per-route tables (< hostSlots()).
  uint32_t hostIndex(std::string_view host, bool is_tls, std::string_view* label) const;
  uint32_t hostSlots() const;

  // The collectors holder: fresh per provisioning, filled on first use.
  std::shared_ptr<MetricsCollectors> collectors;

 private:
  std::shared_ptr<const MetricsHosts> hosts_;
  std::shared_ptr<lib::otlp::PeriodicReader> reader_;
};
FERNI_JSON_FIELDS(Metrics, (per_host, "per_host", omitempty),
                  (observe_catchall_hosts, "observe_catchall_hosts", omitempty), (otlp, "otlp", omitempty));

// Gives the app's metrics fresh collectors in the configuration's registry
// and learns the hosts the configuration names; with scan, also sets up the
// OTLP export.
lib::Error provisionMetrics(Context& ctx, App& app, bool scan = true);
// Ends the OTLP export, if any.
lib::Error shutdownMetrics(App& app);

// next, counted and timed under the route's handler name.
std::shared_ptr<Handler> newMetricsInstrumentedRoute(const Context& ctx, const std::string& handler_name,
                                                     std::shared_ptr<Handler> next, std::shared_ptr<Metrics> metrics);

// The server serving the request by name; "UNKNOWN" when none or unnamed.
std::string_view serverNameFromContext(const lib::http::Request& r);
// The request's size from lengths alone: URL, method, protocol, header
// names and values, Host and the declared body length.
int64_t computeApproximateRequestSize(const lib::http::Request& r);

}  // namespace ferni::fernihttp
