// The request matcher "http.matchers.not": matches when none of its matcher
// sets matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/route.h"

namespace ferni::fernihttp::matchers {

// Its JSON form is the list of matcher sets itself; no sets match every
// request.
class MatchNot final : public Module,
                       public Provisioner,
                       public RequestMatcher,
                       public RequestMatcherWithError,
                       public ferniconfig::voviridod::Unmarshaler {
 public:
  RawMatcherSets matcher_sets_raw;
  // The sets with their matchers loaded, filled by Provision.
  std::vector<MatcherSet> matcher_sets;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;

  ModuleInfo FerniModule() const override;
  // Loads the sets' matchers: "loading matcher sets: %v".
  lib::Error Provision(Context& ctx) override;
  // The first error of a set ends the walk and is returned.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  //   not <matcher> [<args...>]
  //   not {
  //     <matcher> [<args...>]
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
// The JSON form is the list itself (the hooks above); the table names the
// list's module namespace for loading.
FERNI_JSON_FIELDS(MatchNot, (matcher_sets_raw, "matcher_sets_raw", omitempty, module("http.matchers")));

}  // namespace ferni::fernihttp::matchers
