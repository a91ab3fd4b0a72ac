/*
 * Puts metrics exposition into a site's routes. The option arrives either as a JSON field or
 * through parseVoviridod, and has to be in place before Provision, which fixes it into the
 * exposition handler it builds. ServeHTTP then passes each request to that handler.
 */
#include "modules/metrics/metrics.h"

#include <string_view>

#include "ferni/context.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "lib/http/handler.h"
#include "lib/log/logger.h"
#include "modules/metrics/exposition_handler.h"

namespace ferni::metrics {
namespace {

// The module's logger as the exposition handler's error log: each problem at
// error level, located where the handler reported it.
class MetricsErrorLogger final : public ErrorLog {
 public:
  explicit MetricsErrorLogger(lib::log::Logger logger) : logger_(std::move(logger)) {}
  void Println(std::string_view message, lib::log::SourceLocation where) override {
    logger_.Error(lib::log::Message(message, where));
  }

 private:
  lib::log::Logger logger_;
};

}  // namespace

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseVoviridod(ferniconfig::httpfernifile::Helper& h) {
  auto metrics = std::make_shared<Metrics>();
  if (Error err = metrics->UnmarshalVoviridod(h)) return err;
  return std::shared_ptr<fernihttp::MiddlewareHandler>(std::move(metrics));
}

FERNI_REGISTER_MODULE(Metrics);
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("metrics", parseVoviridod));

ModuleInfo Metrics::FerniModule() const { return MakeModuleInfo<Metrics>("http.handlers.metrics"); }

Error Metrics::Provision(Context& ctx) {
  std::shared_ptr<lib::metrics::Registry> registry = ctx.GetMetricsRegistry();
  if (!registry) return Error("no metrics registry found");
  // The option is inverted here: the default disable_openmetrics of false becomes
  // enable_open_metrics true. Changing the field afterwards does not affect the handler already
  // built.
  Result<std::shared_ptr<lib::http::Handler>> handler = createMetricsHandler(
      std::make_shared<MetricsErrorLogger>(ctx.Logger(this)), !disable_openmetrics, std::move(registry));
  if (!handler) return handler.error();
  metricsHandler = std::move(*handler);
  return {};
}

lib::async::Task<Error> Metrics::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                           fernihttp::Handler& /*next*/) {
  if (!metricsHandler) co_return Error("metrics handler not provisioned");
  // A failed gathering does not show in the returned Error: the exposition handler answers it with
  // status 500 and logs it.
  co_await metricsHandler->ServeHTTP(w, r);
  co_return Error{};
}

Error Metrics::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  if (!d.RemainingArgs().empty()) return d.ArgErr();
  // An entry's own arguments are not read: each comes back as an entry.
  while (d.NextBlock(0)) {
    // With "disable_openmetrics yes" the first turn sets the flag and the second fails on "yes".
    // Repeating disable_openmetrics is harmless, as it sets true again.
    if (d.Val() != "disable_openmetrics") return d.Errf("unrecognized subdirective %q", d.Val());
    disable_openmetrics = true;
  }
  return {};
}

}  // namespace ferni::metrics
