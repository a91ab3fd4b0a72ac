// The request matcher "http.matchers.query": query-string parameters by
// name, each against a list of accepted values ("*" accepts any value).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// Every configured name must be present with an accepted value; names and
// values are written decoded and may hold placeholders. No names at all
// match only requests without query parameters. Its JSON form is the map.
class MatchQuery final : public Module,
                         public RequestMatcher,
                         public RequestMatcherWithError,
                         public CELLibraryProducer,
                         public ferniconfig::voviridod::Unmarshaler {
 public:
  std::map<std::string, std::vector<std::string>> params;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return params.empty(); }

  ModuleInfo FerniModule() const override;
  // Never fails.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: query({'name': 'value' | ['values', ...], ...}).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   query <name>=<value>...
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

}  // namespace ferni::fernihttp::matchers
