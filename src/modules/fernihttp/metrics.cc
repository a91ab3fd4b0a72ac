#include "modules/fernihttp/metrics.h"

namespace ferni::fernihttp {

lib::Error provisionMetrics(Context&, App&, bool) { return {}; }
lib::Error shutdownMetrics(App&) { return {}; }

std::shared_ptr<Handler> newMetricsInstrumentedRoute(const Context&, const std::string&, std::shared_ptr<Handler> next,
                                                     std::shared_ptr<Metrics>) {
  return next;
}

}  // namespace ferni::fernihttp
