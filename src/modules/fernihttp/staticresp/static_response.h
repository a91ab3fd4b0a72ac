// The handler module "http.handlers.static_response": answers a request with
// a configured status, header fields and body, all of which may hold
// placeholders; or drops the request without any response.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/weak_string.h"

namespace ferni::fernihttp::staticresp {

class StaticResponse final : public Module,
                             public Provisioner,
                             public MiddlewareHandler,
                             public ferniconfig::voviridod::Unmarshaler {
 public:
  // Empty: 200, or the status of the handler error that error routes are
  // handling. May hold placeholders.
  WeakString status_code;
  // Set on the response, replacing what it had; names and values may hold
  // placeholders.
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  // Close the connection after this response.
  bool close = false;
  // End the request at once without any response.
  bool abort = false;

  ModuleInfo FerniModule() const override;
  // Notes whether the texts name the request body, which must then be read
  // ahead before they are filled in.
  lib::Error Provision(Context& ctx) override;
  // Calls next only after a 103 (Early Hints), which goes out first.
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   respond [<matcher>] <status>|<body> [<status>] {
  //       body <text>
  //       close
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  bool reads_body_ = false;
};
FERNI_JSON_FIELDS(StaticResponse, (status_code, "status_code", omitempty), (headers, "headers", omitempty),
                  (body, "body", omitempty), (close, "close", omitempty), (abort, "abort", omitempty));

// A lone directive argument of exactly three characters that reads as an
// integer above 0 is a status; anything else is the text.
bool looksLikeStatus(std::string_view arg);

// Reads the arguments "<text>|<status> [<status>]" shared by the respond and
// error directives, after the directive's name.
lib::Error readTextAndStatus(ferniconfig::voviridod::Dispenser& d, std::string& text, WeakString& status);

}  // namespace ferni::fernihttp::staticresp
