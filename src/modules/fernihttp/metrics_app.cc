// The HTTP app's metrics as the app starts and stops: the configured hosts
// learnt for the host label, OTLP export set up and shut down.
#include "ferni/process_runtime.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "modules/fernihttp/app.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/metrics_internal.h"

namespace ferni::fernihttp {
namespace {

using lib::async::Task;

Task<Error> shutdownTask(std::shared_ptr<Metrics> m) { co_return co_await m->shutdown(lib::async::Background()); }

}  // namespace

void Metrics::scanConfigForHosts(const App& app) {
  std::set<std::string> hosts;
  bool has_tls = false;
  collectConfiguredHosts(app, hosts, &has_tls);
  hosts_ = std::make_shared<MetricsHosts>(hosts, has_tls);
}

Error provisionMetrics(Context& ctx, App& app, bool scan) {
  Metrics& m = *app.metrics;
  m.collectors = std::make_shared<MetricsCollectors>();
  // The allow list is learnt in either case: a per-server `metrics` member
  // that turns per_host on later still labels only the configured hosts.
  m.scanConfigForHosts(app);
  if (!scan) return {};
  return m.provisionOTLP(ctx, app.logger());
}

Error shutdownMetrics(App& app) {
  std::shared_ptr<Metrics> m = app.metrics;
  if (!m) return {};
  // A loop thread must not block on its own loop's work: let the export end
  // in the background there.
  if (lib::async::Loop::Current()) {
    ProcessRuntime().Spawn([](std::shared_ptr<Metrics> m) -> Task<void> { (void)co_await shutdownTask(m); }(m));
    return {};
  }
  try {
    return lib::async::SpawnFuture(ProcessRuntime().NextLoop().Executor(), shutdownTask(m)).get();
  } catch (const std::exception& e) {
    return lib::Errorf("shutting down OTLP metrics: %s", e.what());
  }
}

}  // namespace ferni::fernihttp
