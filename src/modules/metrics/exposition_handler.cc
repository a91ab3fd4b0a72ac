/*
 * Answers a scrape by gathering the registry, encoding the families into one string, gzipping it
 * if accepted and writing it with its exact length. createMetricsHandler first obtains the scrape
 * metrics for the registry, then builds the handler around them. ServeHTTP wraps serve with the
 * in-flight gauge and the status counter. Since gathering happens inside serve, an answer shows
 * its own scrape as in flight but not yet as counted.
 */
#include "modules/metrics/exposition_handler.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ferni/internal_metrics.h"
#include "lib/base/format.h"
#include "lib/compress/accept_encoding.h"
#include "lib/compress/gzip.h"
#include "lib/http/serve_content.h"
#include "lib/http/status.h"
#include "lib/metrics/exposition.h"

namespace ferni::metrics {
namespace {

// Handlers of one configuration share its registry, and so their scrape
// metrics: the first registers them, the others find them here.
struct RegisteredScrapeMetrics {
  // Weak, so that the table does not keep the registry of a dropped configuration alive.
  std::weak_ptr<lib::metrics::Registry> registry;
  std::shared_ptr<const ScrapeMetrics> metrics;
};

lib::Result<std::shared_ptr<const ScrapeMetrics>> scrapeMetricsFor(
    const std::shared_ptr<lib::metrics::Registry>& registry) {
  static std::mutex mu;
  static std::vector<RegisteredScrapeMetrics> table;
  // Held through lookup, registration and insertion, so two handlers created at once for one
  // registry cannot both miss the table and register the same names.
  std::lock_guard lock(mu);
  std::erase_if(table, [](const RegisteredScrapeMetrics& e) { return e.registry.expired(); });
  for (const RegisteredScrapeMetrics& e : table)
    if (e.registry.lock() == registry) return e.metrics;

  auto metrics = std::make_shared<ScrapeMetrics>();
  metrics->requests = std::make_shared<lib::metrics::CounterVec>(
      lib::metrics::Opts{.ns = "ferni",
                         .subsystem = "metrics_handler",
                         .name = "requests_total",
                         .help = "Total number of metrics scrapes by HTTP status code."},
      std::vector<std::string>{"code"});
  metrics->in_flight = std::make_shared<lib::metrics::Gauge>(
      lib::metrics::Opts{.ns = "ferni",
                         .subsystem = "metrics_handler",
                         .name = "requests_in_flight",
                         .help = "Current number of metrics scrapes being served."});
  if (lib::Error err = registry->Register(metrics->requests))
    return lib::Errorf("registering the scrape counter: %w", err);
  if (lib::Error err = registry->Register(metrics->in_flight)) {
    // Undoes the first registration, so a failed call leaves neither metric behind and can be
    // repeated once the clash is gone.
    registry->Unregister(*metrics->requests);
    return lib::Errorf("registering the scrape gauge: %w", err);
  }
  // Reached only when both registrations succeeded, so a failed attempt leaves no entry for later
  // calls to find.
  table.push_back({registry, metrics});
  return std::shared_ptr<const ScrapeMetrics>(std::move(metrics));
}

// Holds a scrape in the in-flight gauge for as long as it lives.
class InFlight {
 public:
  explicit InFlight(lib::metrics::Gauge& gauge) : gauge_(gauge) { gauge_.Inc(); }
  ~InFlight() { gauge_.Dec(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  lib::metrics::Gauge& gauge_;
};

// Accept may come in several fields; the negotiation reads them as one list.
std::string acceptHeader(const lib::http::Header& h) {
  std::string joined;
  for (std::string_view v : h.Values("Accept")) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  return joined;
}

bool acceptsGzip(const lib::http::Header& h) {
  static constexpr std::string_view kOffered[] = {"gzip"};
  return !lib::compress::NegotiateEncoding(h.Values("Accept-Encoding"), kOffered).empty();
}

}  // namespace

ExpositionHandler::ExpositionHandler(std::shared_ptr<lib::metrics::Registry> registry,
                                     std::shared_ptr<ErrorLog> error_log, bool enable_open_metrics,
                                     std::shared_ptr<const ScrapeMetrics> scrape_metrics)
    : registry_(std::move(registry)),
      error_log_(std::move(error_log)),
      enable_open_metrics_(enable_open_metrics),
      scrape_metrics_(std::move(scrape_metrics)) {}

lib::async::Task<void> ExpositionHandler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) {
  // Lives in the coroutine frame across the co_await, so the gauge drops again even if serve
  // throws; the counter below is then skipped.
  InFlight in_flight(*scrape_metrics_->in_flight);
  const int status = co_await serve(w, r);
  scrape_metrics_->requests->WithLabelValues(SanitizeCode(status)).Inc();
}

lib::async::Task<int> ExpositionHandler::serve(lib::http::ResponseWriter& w, const lib::http::Request& r) {
  std::vector<lib::metrics::MetricFamily> families;
  if (lib::Error err = registry_->Gather(families)) {
    report("error gathering metrics", err);
    co_await lib::http::WriteError(w, "An error has occurred while serving metrics:\n\n" + err.message(),
                                   lib::http::kStatusInternalServerError);
    co_return lib::http::kStatusInternalServerError;
  }

  const lib::metrics::Format format = lib::metrics::NegotiateFormat(acceptHeader(r.header), enable_open_metrics_);
  std::string body;
  // Relaxed order is enough: the hint only sets a capacity, so a stale value costs a reallocation
  // or some memory but does not change the answer.
  body.reserve(size_hint_.load(std::memory_order_relaxed));
  lib::metrics::Encode(body, families, format);
  // Stored before compression, because the next body also starts out as uncompressed text.
  size_hint_.store(body.size(), std::memory_order_relaxed);

  lib::http::Header& h = w.Header();
  h.Set("Content-Type", format.content_type);
  // Sent with uncompressed answers too, so that a cache keeps both forms apart; Add leaves a Vary
  // value set earlier in place.
  h.Add("Vary", "Accept-Encoding");
  if (acceptsGzip(r.header)) {
    lib::Result<std::string> compressed = lib::compress::Gzip(body);
    if (compressed) {
      // The body and its Content-Encoding change together, only on success; after a failure the
      // plain text goes out without that header.
      body = std::move(*compressed);
      h.Set("Content-Encoding", "gzip");
    } else {
      report("error compressing metrics", compressed.error());
    }
  }
  // Taken after compression, since the length must match the bytes really sent.
  h.Set("Content-Length", std::to_string(body.size()));
  lib::Error err = co_await w.WriteHeader(lib::http::kStatusOK);
  if (!err) err = co_await w.WriteString(body);
  // A failed write is only logged: the scrape still counts as 200, the status chosen for it.
  if (err) report("error writing metrics", err);
  co_return lib::http::kStatusOK;
}

// The default for where is evaluated at the call, so the log names the line in serve that met the
// problem, not this one.
void ExpositionHandler::report(std::string_view what, const lib::Error& err, lib::log::SourceLocation where) const {
  if (error_log_) error_log_->Println(lib::Sprintf("%s: %v", what, err), where);
}

lib::Result<std::shared_ptr<lib::http::Handler>> createMetricsHandler(
    std::shared_ptr<ErrorLog> error_log, bool enable_open_metrics, std::shared_ptr<lib::metrics::Registry> registry) {
  lib::Result<std::shared_ptr<const ScrapeMetrics>> scrape_metrics = scrapeMetricsFor(registry);
  if (!scrape_metrics) return scrape_metrics.error();
  return std::shared_ptr<lib::http::Handler>(std::make_shared<ExpositionHandler>(
      std::move(registry), std::move(error_log), enable_open_metrics, std::move(*scrape_metrics)));
}

}  // namespace ferni::metrics
