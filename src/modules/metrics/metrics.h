// The HTTP handler module "http.handlers.metrics": exposes the configuration's
// metrics registry wherever a site's routes place it (Voviridod directive
// "metrics"). It answers every request itself and never calls the next
// handler.
#pragma once

#include <memory>

#include "ferni/modules.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"

namespace ferni::lib::http {
class Handler;
}  // namespace ferni::lib::http

namespace ferni::metrics {

class Metrics final : public Module,
                      public Provisioner,
                      public fernihttp::MiddlewareHandler,
                      public ferniconfig::voviridod::Unmarshaler {
 public:
  // Never answer in the OpenMetrics format, whatever the client asks.
  bool disable_openmetrics = false;

  ModuleInfo FerniModule() const override;
  // Takes the context's logger and registry ("no metrics registry found"
  // without one).
  Error Provision(Context& ctx) override;
  lib::async::Task<Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                    fernihttp::Handler& next) override;
  //   metrics [<matcher>] {
  //       disable_openmetrics
  //   }
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  std::shared_ptr<lib::http::Handler> metricsHandler;
};
FERNI_JSON_FIELDS(Metrics, (disable_openmetrics, "disable_openmetrics", omitempty));

// The metrics directive's handler: a new Metrics reading its own tokens (the
// directive's matcher token already taken).
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseVoviridod(ferniconfig::httpfernifile::Helper& h);

}  // namespace ferni::metrics
