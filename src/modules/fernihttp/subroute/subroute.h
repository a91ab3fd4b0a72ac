// The handler module "http.handlers.subroute": runs a nested list of routes
// as one handler of an outer route, with error routes of its own. The nested
// routes continue with the outer chain's next handler, so the error routes
// also catch failures of the handlers after the subroute.
#pragma once

#include <optional>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp::subroute {

class Subroute final : public Module, public Provisioner, public MiddlewareHandler {
 public:
  RouteList routes;
  // Run when the nested chain fails; absent means none.
  std::optional<HTTPErrorConfig> errors;

  ModuleInfo FerniModule() const override;
  // Loads the matchers and handlers of the routes and of the error routes.
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
};
FERNI_JSON_FIELDS(Subroute, (routes, "routes", omitempty), (errors, "errors", omitempty));

}  // namespace ferni::fernihttp::subroute
