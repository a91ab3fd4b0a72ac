// The handler module "http.handlers.error": fails the handler chain with a
// configured status and message, so that the server's error handling (its
// error routes, or the bare status) answers. It writes nothing itself.
#pragma once

#include <string>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/weak_string.h"

namespace ferni::fernihttp::staticresp {

class StaticError final : public Module, public MiddlewareHandler, public ferniconfig::voviridod::Unmarshaler {
 public:
  // The message; may hold placeholders.
  std::string error;
  // Empty: 500. May hold placeholders; what does not read as a status from
  // 100 to 999 fails with 500.
  WeakString status_code;

  ModuleInfo FerniModule() const override;
  // Never calls next.
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   error [<matcher>] <status>|<message> [<status>] {
  //       message <text>
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(StaticError, (error, "error", omitempty), (status_code, "status_code", omitempty));

}  // namespace ferni::fernihttp::staticresp
