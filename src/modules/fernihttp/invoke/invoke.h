// The handler module "http.handlers.invoke": runs one of the serving
// server's named routes, continuing with the next handler.
#pragma once

#include <string>

#include "ferni/modules.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::invoke {

// How deep named routes may invoke one another within one request; a route
// that invokes itself would otherwise recurse until the stack runs out.
inline constexpr int kMaxInvokeDepth = 16;

class Invoke final : public Module, public MiddlewareHandler {
 public:
  // A key of the server's "named_routes".
  std::string name;

  ModuleInfo FerniModule() const override;
  // "invoke: route '%s' not found" when the server has no such route.
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
};
FERNI_JSON_FIELDS(Invoke, (name, "name", omitempty));

}  // namespace ferni::fernihttp::invoke
