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
#include "modules/fernihttp/templates/template_context.h"

namespace ferni::fernihttp::templates {

// The interface of the extension modules ("http.handlers.templates.functions").
class CustomFunctions {
 public:
  virtual ~CustomFunctions() = default;
  virtual lib::tmpl::FuncMap CustomTemplateFunctions() = 0;
};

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

  const TemplateSettings& settings() const { return settings_; }

 private:
  TemplateSettings settings_;
  std::vector<std::shared_ptr<Module>> extensions_;
};
FERNI_JSON_FIELDS(Templates, (file_root, "file_root", omitempty), (mime_types, "mime_types", omitempty),
                  (delimiters, "delimiters", omitempty),
                  (match_raw, "match", omitempty, module("http.handlers.templates.functions")));

}  // namespace ferni::fernihttp::templates
