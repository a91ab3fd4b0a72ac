// The request matcher "http.matchers.header_regexp": header fields against
// regular expressions, publishing the captures of the matching values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"
#include "modules/fernihttp/matchers/match_regexp.h"

namespace ferni::fernihttp::matchers {

// Every field must have a value that its expression matches; no fields
// match every request. Its JSON form is the map of field name to
// {"name", "pattern"}.
class MatchHeaderRE final : public Module,
                            public Provisioner,
                            public Validator,
                            public RequestMatcher,
                            public RequestMatcherWithError,
                            public CELLibraryProducer,
                            public ferniconfig::voviridod::Unmarshaler {
 public:
  std::map<std::string, MatchRegexp> fields;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return fields.empty(); }

  ModuleInfo FerniModule() const override;
  // Compiles every expression; the first failure is returned.
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  // Never fails.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: header_regexp(field, pattern) and header_regexp(name, field, pattern).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   header_regexp [<name>] <field> <pattern>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

}  // namespace ferni::fernihttp::matchers
