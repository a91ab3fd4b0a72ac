// The handler module "http.handlers.vars": sets request variables, which
// later matchers, handlers and the "http.vars." placeholders read, then
// passes the request on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferni/placeholder_value.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/value.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::vars {

// Its JSON form is the handler object itself: every member is one variable,
// of any JSON value. Names and text values may hold placeholders.
class VarsMiddleware final : public Module,
                             public Provisioner,
                             public MiddlewareHandler,
                             public ferniconfig::voviridod::Unmarshaler {
 public:
  std::map<std::string, lib::json::Value> vars;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return vars.empty(); }

  ModuleInfo FerniModule() const override;
  // Prepares the values that need no work per request.
  lib::Error Provision(Context& ctx) override;
  // Stores every variable, replacing earlier values; "http.auth.user.id" is
  // also set as that placeholder (the access log's user ID).
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   vars [<matcher>] [<name> <value>] {
  //       <name> <value>
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  struct Entry {
    std::string name;
    bool name_has_placeholders = false;
    bool is_text = false;    // replaced per request
    std::string text;        // when is_text
    PlaceholderValue value;  // otherwise
  };
  std::vector<Entry> entries_;
};

}  // namespace ferni::fernihttp::vars
