// The request matcher "http.matchers.path_regexp": a regular expression over
// the cleaned request path (not lower-cased), publishing its captures.
#pragma once

#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"
#include "modules/fernihttp/matchers/match_regexp.h"

namespace ferni::fernihttp::matchers {

// Its JSON form is that of MatchRegexp: {"name": ..., "pattern": ...}.
class MatchPathRE final : public Module,
                          public MatchRegexp,
                          public Provisioner,
                          public Validator,
                          public RequestMatcher,
                          public RequestMatcherWithError,
                          public CELLibraryProducer,
                          public ferniconfig::voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override;
  // Compiles the pattern.
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  // Never fails.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: path_regexp(pattern) and path_regexp(name, pattern); captures are
  // named after the expression's matcher when no name is given.
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   path_regexp [<name>] <pattern>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(MatchPathRE, (name, "name", omitempty), (pattern, "pattern"));

}  // namespace ferni::fernihttp::matchers
