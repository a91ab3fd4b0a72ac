/*
 * Holds the working parts of request metrics: choosing host labels, exporting over OTLP, and
 * creating the collectors. A request's Host is mapped to a bounded slot number and label by the
 * shared MetricsHosts. The collectors are built once on first use, and each route of a server then
 * gets one cached RouteSeries made from them, so ensure must come before seriesFor. The export
 * reads registries through weak pointers, one of them shared by the whole process behind a mutex,
 * and runs from provisionOTLP until shutdown.
 */
#include "modules/fernihttp/metrics.h"

#include "ferni/build_info.h"
#include "ferni/process_runtime.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/field.h"
#include "lib/otlp/env.h"
#include "lib/otlp/exporter.h"
#include "lib/otlp/periodic_reader.h"
#include "lib/otlp/registry_bridge.h"
#include "modules/fernihttp/metrics_internal.h"

namespace ferni::fernihttp {
namespace {

using lib::async::Task;

// The registry OTLP export reads when OTEL_METRICS_PRODUCERS names no
// producer: the latest configuration's that asked for export.
struct FallbackRegistry {
  // Guards the pointer below, which provisioning replaces while an export may be reading it.
  std::mutex mu;
  // Weak, so that this process-wide slot does not keep a retired configuration's registry alive.
  std::weak_ptr<const lib::metrics::Registry> registry;
};
FallbackRegistry& fallbackRegistry() {
  static FallbackRegistry f;
  return f;
}

// Returns null when no configuration has asked for export or when the registry is already gone.
std::shared_ptr<const lib::metrics::Registry> currentFallbackRegistry() {
  FallbackRegistry& f = fallbackRegistry();
  std::lock_guard lock(f.mu);
  return f.registry.lock();
}


}  // namespace

// The host set exists from the start, so the lookups can dereference it without a null check.
Metrics::Metrics() : hosts_(std::make_shared<MetricsHosts>()) {}
Metrics::~Metrics() = default;

uint32_t Metrics::hostSlots() const { return hosts_->slots(); }

uint32_t Metrics::hostIndex(std::string_view host, bool is_tls, std::string_view* label) const {
  *label = kOtherHostLabel;
  // Must precede the copy: it is what keeps the host within the fixed buffer. A host of exactly
  // the maximum length still fits.
  if (host.size() > MetricsHosts::kMaxHostLength) return hosts_->other();
  char buf[MetricsHosts::kMaxHostLength];
  // Folding ASCII case makes "API.example.com" and "api.example.com" share one label and one slot.
  for (size_t i = 0; i < host.size(); ++i) buf[i] = lib::ToLowerASCII(host[i]);
  const std::string_view lower(buf, host.size());
  if (uint32_t i = hosts_->find(lower, label); i != hosts_->other()) return i;
  // An unknown host is offered a slot if the settings ask for it, or if it came over TLS and the
  // host set is marked as having TLS. Otherwise it shares the slot of "_other", which keeps
  // arbitrary Host values from creating new series.
  if (observe_catchall_hosts || (is_tls && hosts_->hasTLS())) return hosts_->admit(lower, label);
  return hosts_->other();
}

// Without the host label there is nothing to restrict. Otherwise the question goes through
// hostIndex, so asking can itself admit a new host.
bool Metrics::shouldAllowHostMetrics(std::string_view host, bool is_tls) const {
  if (!per_host) return true;
  std::string_view label;
  return hostIndex(host, is_tls, &label) != hosts_->other();
}

Error Metrics::provisionOTLP(Context& ctx, const lib::log::Logger& logger) {
  if (!otlp) return {};
  std::shared_ptr<const lib::metrics::Registry> registry = ctx.GetMetricsRegistry();
  {
    FallbackRegistry& f = fallbackRegistry();
    std::lock_guard lock(f.mu);
    // Recorded before the environment is read, so this registry becomes the fallback even if a
    // later step fails or export turns out to be disabled.
    f.registry = registry;
  }

  const lib::otlp::EnvLookup env = lib::otlp::ProcessEnvironment();
  Result<lib::otlp::MetricsExportSettings> settings = lib::otlp::MetricsExportSettingsFromEnv(env);
  if (!settings.ok()) return lib::Errorf("creating OTLP metric reader: %w", settings.error());
  // OTEL_METRICS_EXPORTER=none: nothing to read for.
  if (!settings->enabled) return {};
  Result<std::shared_ptr<lib::otlp::MetricExporter>> exporter = lib::otlp::MetricExporter::New(*settings);
  if (!exporter.ok()) return lib::Errorf("creating OTLP metric reader: %w", exporter.error());

  Result<lib::otlp::Resource> from_env = lib::otlp::ResourceFromEnv(env);
  if (!from_env.ok()) return lib::Errorf("building OTLP metrics resource: %w", from_env.error());
  lib::otlp::Resource engine;
  engine.Set("webengine.name", std::string("Ferni"));
  engine.Set("webengine.version", Version().simple);

  lib::otlp::PeriodicReaderOptions opts;
  opts.resource = lib::otlp::MergeResources(lib::otlp::MergeResources(lib::otlp::DefaultResource(), *from_env), engine);
  opts.exporter = std::move(*exporter);
  opts.interval = settings->interval;
  opts.timeout = settings->export_timeout;
  const lib::otlp::InstrumentationScope scope{"ferni.metrics", Version().simple};
  // With no producer named, the lookup function itself is passed, so the export can follow the
  // fallback to a newer configuration. An explicit "none" leaves the reader without producers, and
  // named producers bind it to this configuration's registry.
  if (settings->producers.empty() && !settings->none_producers) {
    opts.producers.push_back(lib::otlp::RegistryProducer(currentFallbackRegistry, scope));
  } else if (!settings->producers.empty()) {
    // The configuration's registry is the one Prometheus registry there is.
    std::weak_ptr<const lib::metrics::Registry> weak = registry;
    opts.producers.push_back(lib::otlp::RegistryProducer([weak] { return weak.lock(); }, scope));
  }
  // Exports run in the background with no caller to return to, so failures go to a logger captured
  // by value.
  opts.on_error = [logger](const Error& err) { logger.Error("exporting OTLP metrics", lib::log::Err(err)); };
  // Assigned after the last step that can fail; an earlier error leaves no reader, and shutdown
  // then has nothing to do.
  reader_ = lib::otlp::PeriodicReader::New(std::move(opts));
  reader_->Start(ProcessRuntime());
  return {};
}

Task<Error> Metrics::shutdown(lib::async::Ctx ctx) {
  // Moving the pointer out makes a second shutdown return at once, and the local copy keeps the
  // reader alive across the suspensions below.
  std::shared_ptr<lib::otlp::PeriodicReader> reader = std::move(reader_);
  if (!reader) co_return Error{};
  Error flushed = co_await reader->ForceFlush(ctx);
  // Runs even if the flush failed, so that the reader is stopped either way. Two errors are
  // joined; a single one is returned as it is.
  Error stopped = co_await reader->Shutdown(ctx);
  if (flushed && stopped) co_return Error::Join({flushed, stopped});
  co_return flushed ? flushed : stopped;
}

// ---- the collectors ----

MetricsCollectors::MetricsCollectors() = default;
MetricsCollectors::~MetricsCollectors() = default;

// Safe to call on each use: the first caller builds the collectors and concurrent callers wait for
// it. That first call's context and with_host hold from then on, and later arguments are ignored.
void MetricsCollectors::ensure(const Context& ctx, bool with_host) {
  // The acquire load pairs with the release store at the end, so a caller that sees true also sees
  // every collector pointer.
  if (made.load(std::memory_order_acquire)) return;
  std::call_once(once, [&] {
    using namespace lib::metrics;
    per_host = with_host;
    // The host label goes last, so label values must be given in that same order.
    auto names = [&](std::initializer_list<std::string> base) {
      std::vector<std::string> v(base);
      if (per_host) v.emplace_back("host");
      return v;
    };
    auto opts = [](const char* name, const char* help) {
      HistogramOpts o;
      o.ns = "ferni";
      o.subsystem = "http";
      o.name = name;
      o.help = help;
      return o;
    };
    const std::vector<std::string> counter_labels = names({"server", "handler"});
    const std::vector<std::string> histogram_labels = names({"server", "handler", "code", "method"});
    // Eight bounds, each four times the one before: 256, 1024, and so on up to 4194304 bytes.
    const std::vector<double> size_buckets = ExponentialBuckets(256, 4, 8);

    in_flight = std::make_shared<GaugeVec>(
        opts("requests_in_flight", "Number of requests currently handled by this server."), counter_labels);
    request_errors = std::make_shared<CounterVec>(
        opts("request_errors_total", "Number of requests resulting in middleware errors."), counter_labels);
    requests = std::make_shared<CounterVec>(opts("requests_total", "Counter of HTTP(S) requests made."),
                                            counter_labels);
    HistogramOpts o = opts("request_duration_seconds", "Histogram of round-trip request durations.");
    o.buckets = DefBuckets();
    request_duration = std::make_shared<HistogramVec>(o, histogram_labels);
    // Starting again from opts also clears the buckets, which is why they are set anew for each
    // histogram.
    o = opts("request_size_bytes", "Total size of the request. Includes body");
    o.buckets = size_buckets;
    request_size = std::make_shared<HistogramVec>(o, histogram_labels);
    o = opts("response_size_bytes", "Size of the returned response.");
    o.buckets = size_buckets;
    response_size = std::make_shared<HistogramVec>(o, histogram_labels);
    o = opts("response_duration_seconds", "Histogram of times to first byte in response bodies.");
    o.buckets = DefBuckets();
    response_duration = std::make_shared<HistogramVec>(o, histogram_labels);

    // Without a registry the collectors still exist and can count; they are just not registered
    // anywhere.
    if (std::shared_ptr<Registry> reg = ctx.GetMetricsRegistry()) {
      const std::shared_ptr<Collector> all[] = {in_flight,     request_errors, requests,         request_duration,
                                                request_size, response_size,  response_duration};
      // A failed registration is logged and the loop goes on, so one refused collector does not
      // hold back the others.
      for (const auto& c : all)
        if (Error err = reg->Register(c)) ctx.Logger().Error("registering HTTP metrics", lib::log::Err(err));
    }
    made.store(true, std::memory_order_release);
  });
}

// The server's address and the handler name form the key; server_name and host_slots matter only
// when the entry is first created. The map owns the series, and holding it by unique_ptr keeps the
// returned address stable as more are added.
RouteSeries* MetricsCollectors::seriesFor(const Server* server, std::string_view server_name,
                                          const std::string& handler, uint32_t host_slots) {
  // Covers both lookup and creation, so two callers with the same key get the same series.
  std::lock_guard lock(series_mu_);
  std::unique_ptr<RouteSeries>& s = series_[{server, handler}];
  if (!s) s = std::make_unique<RouteSeries>(*this, std::string(server_name), handler, host_slots);
  return s.get();
}

}  // namespace ferni::fernihttp
