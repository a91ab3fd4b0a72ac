// The HTTP handler that exposes a metrics registry: every request gathers the
// registry and answers in the text exposition format, or in OpenMetrics when
// that is allowed and the Accept header prefers it, gzip-compressed when the
// client accepts that. The handler counts its own scrapes in the same registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/log/source_location.h"
#include "lib/metrics/counter.h"
#include "lib/metrics/gauge.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/vec.h"

namespace ferni::metrics {

// Where the handler reports problems: one line of text each, with the place
// in the handler that reports it.
class ErrorLog {
 public:
  virtual ~ErrorLog() = default;
  virtual void Println(std::string_view message,
                       lib::log::SourceLocation where = lib::log::SourceLocation::current()) = 0;
};

// The handler's own metrics, shared by every handler over one registry.
struct ScrapeMetrics {
  std::shared_ptr<lib::metrics::CounterVec> requests;  // by "code"
  std::shared_ptr<lib::metrics::Gauge> in_flight;
};

class ExpositionHandler final : public lib::http::Handler {
 public:
  ExpositionHandler(std::shared_ptr<lib::metrics::Registry> registry, std::shared_ptr<ErrorLog> error_log,
                    bool enable_open_metrics, std::shared_ptr<const ScrapeMetrics> scrape_metrics);

  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override;

 private:
  lib::async::Task<int> serve(lib::http::ResponseWriter& w, const lib::http::Request& r);
  void report(std::string_view what, const lib::Error& err,
              lib::log::SourceLocation where = lib::log::SourceLocation::current()) const;

  const std::shared_ptr<lib::metrics::Registry> registry_;
  const std::shared_ptr<ErrorLog> error_log_;  // may be null
  const bool enable_open_metrics_;
  const std::shared_ptr<const ScrapeMetrics> scrape_metrics_;
  // The size of the last answer, to size the next one's buffer at once.
  std::atomic<size_t> size_hint_{0};
};

// An exposition handler over registry. error_log may be null (problems are
// then only answered); the scrape metrics are registered into registry on
// first use, which fails when the registry holds clashing metrics.
lib::Result<std::shared_ptr<lib::http::Handler>> createMetricsHandler(std::shared_ptr<ErrorLog> error_log,
                                                                      bool enable_open_metrics,
                                                                      std::shared_ptr<lib::metrics::Registry> registry);

}  // namespace ferni::metrics
