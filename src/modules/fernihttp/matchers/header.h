// The request matcher "http.matchers.header", and the Voviridod form of
// header rules that the response matchers read too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/http/header.h"
#include "modules/fernihttp/header_rules.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

using fernihttp::HeaderRules;

// Reads "header <field> <value>" and "header !<field>" lines into rules:
// values of a field add up under its canonical name; "!" sets the field as
// written to absent.
lib::Error unmarshalHeaderRules(ferniconfig::voviridod::Dispenser& d, HeaderRules& rules);

// Its JSON form is the map of rules.
class MatchHeader final : public Module,
                          public RequestMatcher,
                          public RequestMatcherWithError,
                          public CELLibraryProducer,
                          public ferniconfig::voviridod::Unmarshaler {
 public:
  HeaderRules fields;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return fields.empty(); }

  ModuleInfo FerniModule() const override;
  // Never fails.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: header({'Field': 'value' | ['values', ...], ...}).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   header <field> <value>
  //   header !<field>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

}  // namespace ferni::fernihttp::matchers
