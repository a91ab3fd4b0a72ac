// The templates handler "http.handlers.templates": lets the rest of the
// chain produce a response, holds it back when its Content-Type is one of
// the template types, runs the body through the template engine with the
// server's template functions, and sends the output instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/template/value.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::templates {

class TemplateContext;

// The interface of the extension modules ("http.handlers.templates.functions").
class CustomFunctions {
 public:
  virtual ~CustomFunctions() = default;
  virtual lib::tmpl::FuncMap CustomTemplateFunctions() = 0;
};

// The request header that counts the nesting of virtual sub-requests.
inline constexpr std::string_view kIncludeDepthHeader = "Ferni-Templates-Include";

class Templates final : public Module,
                        public Provisioner,
                        public Validator,
                        public MiddlewareHandler,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string file_root;                                // "file_root"; placeholders per request
  std::optional<std::vector<std::string>> mime_types;   // "mime_types"; absent: the defaults
  std::vector<std::string> delimiters;                  // "delimiters": opening, closing
  lib::json::RawJSONMap match_raw;                      // "match": extension modules by name

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   templates [<matcher>] { mime <types...>; between <open> <close>; root <path>; extensions { <name> ... } }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  const lib::log::Logger& logger() const { return logger_; }
  const std::vector<lib::tmpl::FuncMap>& customFuncs() const { return custom_funcs_; }

 private:
  lib::log::Logger logger_;
  std::vector<lib::tmpl::FuncMap> custom_funcs_;
  std::vector<std::shared_ptr<Module>> extensions_;
};
FERNI_JSON_FIELDS(Templates, (file_root, "file_root", omitempty), (mime_types, "mime_types", omitempty),
                  (delimiters, "delimiters", omitempty),
                  (match_raw, "match", omitempty, module("http.handlers.templates.functions")));

// The next nesting depth of a virtual sub-request made while serving a
// request that carries `header_value` in the depth header: 1 for none; an
// error for a value that is not a small non-negative integer ("parsing ...")
// or that is too deep ("virtual request cycle").
lib::Result<int> nextIncludeDepth(std::string_view header_value);

// Runs uri through the request's server as a GET sub-request (on the
// context's loop, waiting here) and gives the body it collected. Fails for a
// status of 400 or more ("http %d").
lib::Result<std::string> virtualRequest(const TemplateContext& ctx, std::string_view uri);

}  // namespace ferni::fernihttp::templates
