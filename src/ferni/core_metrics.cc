#include "ferni/core_metrics.h"

#include "lib/metrics/build_info_collector.h"
#include "lib/metrics/process_collector.h"

namespace ferni {

namespace m = lib::metrics;

const CoreMetrics& coreMetrics() {
  static const CoreMetrics* metrics = [] {
    auto* c = new CoreMetrics;
    c->admin_requests = std::make_shared<m::CounterVec>(
        m::Opts{"ferni", "admin", "http_requests_total", "Counter of requests made to the Admin API's HTTP endpoints."},
        std::vector<std::string>{"handler", "path", "code", "method"});
    c->admin_request_errors = std::make_shared<m::CounterVec>(
        m::Opts{"ferni", "admin", "http_request_errors_total", "Number of requests resulting in middleware errors."},
        std::vector<std::string>{"handler", "path", "method"});
    c->config_success = std::make_shared<m::Gauge>(
        m::Opts{"", "", "ferni_config_last_reload_successful", "Whether the last configuration reload attempt was successful."});
    c->config_success_time = std::make_shared<m::Gauge>(m::Opts{
        "", "", "ferni_config_last_reload_success_timestamp_seconds", "Timestamp of the last successful configuration reload."});
    return c;
  }();
  return *metrics;
}

void initMetrics(m::Registry& registry) {
  const CoreMetrics& c = coreMetrics();
  registry.MustRegister(std::make_shared<m::BuildInfoCollector>(
      m::Opts{"ferni", "", "build_info", "A metric with a constant '1' value labeled by the build's version."},
      m::Labels{{"version", FERNI_VERSION_STRING}}));
  registry.MustRegister(std::make_shared<m::ProcessCollector>(""));
  registry.MustRegister(c.admin_requests);
  registry.MustRegister(c.admin_request_errors);
  registry.MustRegister(c.config_success);
  registry.MustRegister(c.config_success_time);
}

}  // namespace ferni
