/*
 * Publishes upstream health as a gauge and keeps it fresh from one background task per updater.
 * newMetricsUpstreamsHealthyUpdater puts the shared collector into the configuration's registry,
 * wipes old series and hands back an updater, which init then starts. From there update walks the
 * handler's upstreams and writes 1 or 0 through the collector, whose current vector can be swapped
 * at any moment by a reset. The handler pointer is guarded by the updater's mutex, and stop clears
 * it, which also ends the task at its next round.
 */
#include "modules/fernihttp/reverseproxy/health_metric.h"

#include <chrono>
#include <exception>

#include "ferni/process_runtime.h"
#include "lib/async/timer.h"
#include "lib/base/panic.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

constexpr auto kUpdateEvery = std::chrono::seconds(10);

struct metricsState {
  std::mutex mu;
  lib::log::Logger logger;
  // The registries that hold the gauge already (one per configuration).
  std::vector<std::weak_ptr<lib::metrics::Registry>> registries;
};
// Allocated once and never destroyed, so a task still running at process exit can lock the mutex
// and log.
metricsState& state() {
  static metricsState* s = new metricsState;
  return *s;
}

lib::log::Logger metricsLogger() {
  metricsState& s = state();
  std::lock_guard lock(s.mu);
  return s.logger;
}

// Takes the updater by value: the coroutine's own reference keeps it alive after the handler has
// dropped its handle. The first update runs before the ticker exists, so values appear without a
// 10 s wait.
lib::async::Task<void> runUpdater(std::shared_ptr<metricsUpstreamsHealthyUpdater> u, lib::async::Ctx ctx) {
  if (!u->update()) co_return;
  lib::async::Ticker tick(kUpdateEvery);
  while (!co_await tick.Next(ctx)) {
    if (!u->update()) co_return;
  }
}

}  // namespace

upstreamsHealthyGauge::upstreamsHealthyGauge() {
  opts_.ns = "ferni";
  opts_.subsystem = "reverse_proxy";
  opts_.name = "upstreams_healthy";
  opts_.help = "Health status of reverse proxy upstreams.";
  vec_ = std::make_shared<lib::metrics::GaugeVec>(opts_, std::vector<std::string>{"upstream"});
}

std::shared_ptr<lib::metrics::GaugeVec> upstreamsHealthyGauge::current() const {
  std::lock_guard lock(mu_);
  return vec_;
}

lib::Error upstreamsHealthyGauge::set(const std::string& upstream, double value) {
  const std::string_view values[] = {upstream};
  // Held while the gauge is set: a reset may drop the vector meanwhile.
  const std::shared_ptr<lib::metrics::GaugeVec> vec = current();
  // The returned pointer belongs to the vector, hence the local reference above.
  lib::Result<lib::metrics::Gauge*> g = vec->GetMetricWithLabelValues(values);
  if (!g) return g.error();
  (*g)->Set(value);
  return {};
}

// The new vector is built before the lock is taken, so readers wait only for the pointer swap. A
// set that fetched the old vector just before writes to a series that is no longer collected.
void upstreamsHealthyGauge::reset() {
  auto fresh = std::make_shared<lib::metrics::GaugeVec>(opts_, std::vector<std::string>{"upstream"});
  std::lock_guard lock(mu_);
  vec_ = std::move(fresh);
}

// Searches collected samples rather than asking the vector for the label, so a lookup does not
// create the series it looks for.
std::optional<double> upstreamsHealthyGauge::value(const std::string& upstream) const {
  std::vector<lib::metrics::Metric> samples;
  Collect(samples);
  for (const lib::metrics::Metric& m : samples) {
    for (const lib::metrics::LabelPair& l : m.labels) {
      if (l.name == "upstream" && l.value == upstream) return m.value;
    }
  }
  return std::nullopt;
}

void upstreamsHealthyGauge::Describe(std::vector<lib::metrics::DescPtr>& out) const { current()->Describe(out); }
void upstreamsHealthyGauge::Collect(std::vector<lib::metrics::Metric>& out) const { current()->Collect(out); }

upstreamsHealthyGauge& upstreamsHealthy() {
  static upstreamsHealthyGauge* g = new upstreamsHealthyGauge;
  return *g;
}

namespace {
// The registry keeps a shared reference; the gauge itself lives for good.
std::shared_ptr<lib::metrics::Collector> gaugeCollector() {
  // The deleter does nothing because the gauge is a process-wide object that no registry may free.
  static std::shared_ptr<lib::metrics::Collector> c(&upstreamsHealthy(), [](lib::metrics::Collector*) {});
  return c;
}
}  // namespace

void initReverseProxyMetrics(const Handler& h, const std::shared_ptr<lib::metrics::Registry>& registry) {
  metricsState& s = state();
  std::lock_guard lock(s.mu);
  if (registry) {
    bool held = false;
    // One pass does two jobs: it drops entries whose registry is gone and notes whether this one
    // is already listed, since a second registration of the same collector in one registry would
    // fail.
    std::erase_if(s.registries, [&](const std::weak_ptr<lib::metrics::Registry>& w) {
      std::shared_ptr<lib::metrics::Registry> r = w.lock();
      if (r == registry) held = true;
      return !r;
    });
    if (!held) {
      if (lib::Error err = registry->Register(gaugeCollector())) {
        lib::Panic("registering the reverse proxy's upstreams_healthy gauge: " + err.message());
      }
      s.registries.push_back(registry);
    }
  }
  // Shared by all updaters: the handler set up last supplies the logger.
  s.logger = h.logger.Named("reverse_proxy.metrics");
}

std::shared_ptr<metricsUpstreamsHealthyUpdater> newMetricsUpstreamsHealthyUpdater(const Handler& h, Context& ctx) {
  initReverseProxyMetrics(h, ctx.GetMetricsRegistry());
  // Removes series of upstreams that a former configuration had. Other running handlers fill
  // theirs in again at their next update, within about 10 s.
  upstreamsHealthy().reset();
  return std::make_shared<metricsUpstreamsHealthyUpdater>(&h);
}

void metricsUpstreamsHealthyUpdater::init(const lib::async::Ctx& ctx) {
  ProcessRuntime().Spawn(runUpdater(shared_from_this(), ctx));
}

bool metricsUpstreamsHealthyUpdater::update() {
  // Held for the whole walk, so stop waits for an update in progress and the handler cannot go
  // away under it.
  std::lock_guard lock(mu_);
  if (handler_ == nullptr) return false;
  try {
    for (const std::shared_ptr<Upstream>& u : handler_->Upstreams) {
      if (lib::Error err = upstreamsHealthy().set(u->Dial, u->Healthy() ? 1 : 0)) {
        metricsLogger().Error("updating upstreams healthy metric", lib::log::String("upstream", u->Dial),
                              lib::log::Err(err));
      }
    }
  } catch (const std::exception& e) {
    metricsLogger().Error("upstreams healthy metrics updater panicked", lib::log::String("error", e.what()));
    // After an exception the updater counts as stopped: later calls return false and the task
    // ends.
    handler_ = nullptr;
    return false;
  }
  return true;
}

void metricsUpstreamsHealthyUpdater::stop() {
  std::lock_guard lock(mu_);
  handler_ = nullptr;
}

}  // namespace ferni::fernihttp::reverseproxy
