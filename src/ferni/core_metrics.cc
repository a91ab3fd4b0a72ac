/*
 * Builds the core's metrics once per process and registers them, together with new build, process
 * and runtime collectors, in the registry it is given. Registries share the same counter and gauge
 * objects, so a count made under one configuration also shows in the registry of the next. The
 * runtime collector stores no figures, only descriptors, and asks the process runtime at each
 * collection.
 */
#include "ferni/core_metrics.h"

#include "ferni/process_runtime.h"
#include "lib/async/spawn.h"
#include "lib/metrics/build_info_collector.h"
#include "lib/metrics/process_collector.h"

namespace ferni {

namespace m = lib::metrics;

const CoreMetrics& coreMetrics() {
  // A function static is initialized once even when several threads arrive together. The object is
  // never deleted, so references to it stay valid while the process shuts down.
  static const CoreMetrics* metrics = [] {
    auto* c = new CoreMetrics;
    c->admin_requests = std::make_shared<m::CounterVec>(
        m::Opts{"ferni", "admin", "http_requests_total", "Counter of requests made to the Admin API's HTTP endpoints."},
        std::vector<std::string>{"handler", "path", "code", "method"});
    c->admin_request_errors = std::make_shared<m::CounterVec>(
        m::Opts{"ferni", "admin", "http_request_errors_total", "Number of requests resulting in middleware errors."},
        std::vector<std::string>{"handler", "path", "method"});
    // The first two parts stay empty because the third already holds the complete name, prefix
    // included.
    c->config_success = std::make_shared<m::Gauge>(
        m::Opts{"", "", "ferni_config_last_reload_successful", "Whether the last configuration reload attempt was successful."});
    c->config_success_time = std::make_shared<m::Gauge>(m::Opts{
        "", "", "ferni_config_last_reload_success_timestamp_seconds", "Timestamp of the last successful configuration reload."});
    return c;
  }();
  return *metrics;
}

namespace {

// The async runtime's own figures: event loops, blocking threads and the
// background tasks still running.
class RuntimeCollector final : public m::Collector {
 public:
  RuntimeCollector()
      : loops_(desc("ferni_runtime_event_loops", "Number of event-loop threads.")),
        blocking_(desc("ferni_runtime_blocking_threads", "Number of threads for blocking work.")),
        tasks_(desc("ferni_runtime_background_tasks", "Number of background tasks running.")) {}
  void Describe(std::vector<m::DescPtr>& out) const override {
    out.push_back(loops_);
    out.push_back(blocking_);
    out.push_back(tasks_);
  }
  // The values are read at the moment of the call, one after another, so the three need not
  // describe the same instant.
  void Collect(std::vector<m::Metric>& out) const override {
    lib::async::Runtime& rt = ProcessRuntime();
    add(out, loops_, static_cast<double>(rt.LoopCount()));
    add(out, blocking_, static_cast<double>(rt.Blocking().Threads()));
    add(out, tasks_, static_cast<double>(rt.Tasks().Running()));
  }

 private:
  static m::DescPtr desc(const char* name, const char* help) {
    return std::make_shared<const m::Desc>(name, help, std::vector<std::string>{}, m::Labels{});
  }
  static void add(std::vector<m::Metric>& out, const m::DescPtr& d, double v) {
    // A metric that cannot be built is left out, and the others of the same collection still go
    // out.
    if (lib::Result<m::Metric> metric = m::MakeConstMetric(d, m::MetricType::kGauge, v)) out.push_back(std::move(*metric));
  }
  m::DescPtr loops_, blocking_, tasks_;
};

}  // namespace

void initMetrics(m::Registry& registry) {
  const CoreMetrics& c = coreMetrics();
  registry.MustRegister(std::make_shared<m::BuildInfoCollector>(
      m::Opts{"ferni", "", "build_info", "A metric with a constant '1' value labeled by the build's version."},
      m::Labels{{"version", FERNI_VERSION_STRING}}));
  registry.MustRegister(std::make_shared<m::ProcessCollector>(""));
  registry.MustRegister(std::make_shared<RuntimeCollector>());
  // From here on the shared objects are registered, not copies; registering them again for a new
  // generation leaves their values as they are.
  registry.MustRegister(c.admin_requests);
  registry.MustRegister(c.admin_request_errors);
  registry.MustRegister(c.config_success);
  registry.MustRegister(c.config_success_time);
}

}  // namespace ferni
