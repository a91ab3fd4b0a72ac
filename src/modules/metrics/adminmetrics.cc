/*
 * Serves the admin metrics route by handing each request to an exposition handler that Provision
 * builds once. Provision has to succeed before Routes is called, because the route captures the
 * handler pointer as it stands at that moment.
 */
#include "modules/metrics/adminmetrics.h"

#include "modules/metrics/exposition_handler.h"

namespace ferni::metrics {

FERNI_REGISTER_MODULE(AdminMetrics);

ModuleInfo AdminMetrics::FerniModule() const { return MakeModuleInfo<AdminMetrics>("admin.api.metrics"); }

Error AdminMetrics::Provision(Context& ctx) {
  registry = ctx.GetMetricsRegistry();
  if (!registry) return Error("no metrics registry found");
  // The admin endpoint answers in the text format, whatever the client asks.
  Result<std::shared_ptr<lib::http::Handler>> handler =
      createMetricsHandler(nullptr, /*enable_open_metrics=*/false, registry);
  if (!handler) return handler.error();
  metricsHandler = std::move(*handler);
  return {};
}

std::vector<AdminRoute> AdminMetrics::Routes() {
  // The shared_ptr is captured in the closure, not copied into the coroutine's frame, so the
  // AdminHandlerFunc has to outlive each task it starts.
  auto serve = [handler = metricsHandler](lib::http::ResponseWriter& w,
                                          lib::http::Request& r) -> lib::async::Task<Error> {
    if (!handler) co_return Error("metrics handler not provisioned");
    co_await handler->ServeHTTP(w, r);
    co_return Error{};
  };
  return {AdminRoute{"/metrics", std::make_shared<AdminHandlerFunc>(std::move(serve))}};
}

}  // namespace ferni::metrics
