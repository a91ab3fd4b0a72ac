// The handler module "http.handlers.map": defines placeholders whose values
// are derived from one source value through a table of mappings. Nothing is
// computed while serving; a destination is worked out each time something
// replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/json/value.h"
#include "lib/regex/regex.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::map {

struct Mapping {
  std::string input;
  std::string input_regexp;
  // One per destination; null: this mapping does not set that destination.
  std::vector<lib::json::Value> outputs;

  lib::regex::Regex re;  // compiled input_regexp
};
FERNI_JSON_FIELDS(Mapping, (input, "input", omitempty), (input_regexp, "input_regexp", omitempty),
                  (outputs, "outputs", omitempty));

class Handler final : public Module,
                      public Provisioner,
                      public Validator,
                      public MiddlewareHandler,
                      public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string source;
  std::vector<std::string> destinations;
  std::vector<Mapping> mappings;
  std::vector<std::string> defaults;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
  //   map [<matcher>] <source> <destinations...> {
  //       [~]<input> <outputs...>
  //       default <defaults...>
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The value of a destination for the replacer's current request; nullopt
  // when name is none of the destinations. A destination looked up again
  // while its own lookup runs (a cycle) is empty.
  std::optional<PlaceholderValue> Lookup(const Replacer& repl, std::string_view name) const;
};
FERNI_JSON_FIELDS(Handler, (source, "source", omitempty), (destinations, "destinations", omitempty),
                  (mappings, "mappings", omitempty), (defaults, "defaults", omitempty));

}  // namespace ferni::fernihttp::map
