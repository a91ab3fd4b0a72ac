// The handler module "http.handlers.log_append": adds one field to the
// request's access log entry: a fixed text, a request variable, a
// placeholder, or the request or response body.
#pragma once

#include <string>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::logging {

class LogAppend final : public Module, public MiddlewareHandler, public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string key;
  std::string value;
  bool early = false;  // add the field before the next handler runs

  ModuleInfo FerniModule() const override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   log_append [<matcher>] [<]<key> <value>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  // Appends the field; buf holds the response body when it was needed.
  void addField(lib::http::Request& r, const std::string* buf) const;
};
FERNI_JSON_FIELDS(LogAppend, (key, "key", omitempty), (value, "value", omitempty), (early, "early", omitempty));

}  // namespace ferni::fernihttp::logging
