// The handlers "http.handlers.copy_response" and
// "http.handlers.copy_response_headers", for the routes of a reverse proxy's
// handle_response entries, where the upstream's response is held aside:
// copy_response sends it on (optionally with another status);
// copy_response_headers copies its header fields (but for hop-by-hop ones and
// Content-Length) onto the client's response and lets the route go on to
// produce the body.
//
//   copy_response [<matcher>] [<status>] [{
//       status <status>
//   }]
//   copy_response_headers [<matcher>] {
//       include <fields...>
//       exclude <fields...>
//   }
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/weak_string.h"

namespace ferni::fernihttp::reverseproxy {

class CopyResponseHandler final : public Module,
                                  public Provisioner,
                                  public MiddlewareHandler,
                                  public ferniconfig::voviridod::Unmarshaler {
 public:
  // Empty: the upstream's own status. May hold placeholders.
  WeakString StatusCode;  // "status_code"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  Context ctx_;
};
FERNI_JSON_FIELDS(CopyResponseHandler, (StatusCode, "status_code", omitempty));

class CopyResponseHeadersHandler final : public Module,
                                         public Provisioner,
                                         public Validator,
                                         public MiddlewareHandler,
                                         public ferniconfig::voviridod::Unmarshaler {
 public:
  // Only these fields, or all but these; never both.
  std::vector<std::string> Include;  // "include"
  std::vector<std::string> Exclude;  // "exclude"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  // The lists in canonical form.
  std::set<std::string, std::less<>> includeMap_;
  std::set<std::string, std::less<>> excludeMap_;
  Context ctx_;
};
FERNI_JSON_FIELDS(CopyResponseHeadersHandler, (Include, "include", omitempty), (Exclude, "exclude", omitempty));

}  // namespace ferni::fernihttp::reverseproxy
