// The handler module "http.handlers.intercept": watches the status and header
// fields of the response the rest of the chain writes and, when one of its
// response handlers wants that response, holds its body back and either
// replaces the status or runs routes of its own. Responses nobody wants
// stream through untouched.
//
//   intercept [<matcher>] {
//       @name <response matcher>
//       replace_status [<@name>] <status_code>
//       handle_response [<@name>] {
//           <directives...>
//       }
//   }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/http/header.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/matchers/response_handlers_voviridod.h"
#include "modules/fernihttp/response_handler.h"
#include "modules/fernihttp/route.h"

namespace ferni::ferniconfig::httpfernifile {
class Helper;
}

namespace ferni::fernihttp::intercept {

// The response handlers are shared with the reverse proxy.
using fernihttp::ResponseHandler;

class Intercept final : public Module,
                        public Provisioner,
                        public MiddlewareHandler,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::vector<ResponseHandler> handle_response;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  // Turns the handle_response blocks kept by UnmarshalVoviridod into routes.
  lib::Error FinalizeUnmarshalVoviridod(ferniconfig::httpfernifile::Helper& h);

 private:
  // Only between UnmarshalVoviridod and FinalizeUnmarshalVoviridod.
  ResponseHandlerLines lines_;

  lib::log::Logger logger_;
  // One chain per handler with routes (null for the others), compiled once:
  // the routes do not change after provisioning.
  std::vector<std::shared_ptr<fernihttp::Handler>> chains_;
};
FERNI_JSON_FIELDS(Intercept, (handle_response, "handle_response", omitempty));

}  // namespace ferni::fernihttp::intercept
