// The handler module "http.handlers.tracing": records a server span for each
// request, continues a trace the client started, passes the trace context on
// in the request's header fields, and exposes the trace and span IDs as
// request variables and access log fields. Exporter and propagation formats
// come from the standard OTEL_* environment variables.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/trace/propagation.h"
#include "lib/trace/provider.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::tracing {

// What provisioning builds: the propagator, the provider, the span name and
// the span attributes.
class openTelemetryWrapper {
 public:
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) const;

  lib::trace::PropagatorPtr propagator;
  std::shared_ptr<lib::trace::TracerProvider> provider;
  std::string span_name;
  std::map<std::string, std::string> span_attributes;
};

// Builds the wrapper and takes one use of the process's provider; on error
// no use is taken.
lib::Result<std::unique_ptr<openTelemetryWrapper>> newOpenTelemetryWrapper(
    Context& ctx, std::string span_name, std::map<std::string, std::string> span_attributes);

class Tracing final : public Module,
                      public Provisioner,
                      public CleanerUpper,
                      public MiddlewareHandler,
                      public ferniconfig::voviridod::Unmarshaler {
 public:
  // The span name, placeholders allowed; empty means "handler".
  std::string span;
  // Set on the span after the next handler ran, values with placeholders.
  std::map<std::string, std::string> span_attributes;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
  // Releases the provider use that provisioning took (and only that one).
  lib::Error Cleanup() override;
  //   tracing [<matcher>] {
  //       span <span_name>
  //       span_attributes {
  //           <attribute> <value>
  //       }
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  std::unique_ptr<openTelemetryWrapper> otel_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(Tracing, (span, "span"), (span_attributes, "span_attributes", omitempty));

}  // namespace ferni::fernihttp::tracing
