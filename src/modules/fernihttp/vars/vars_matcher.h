// The request matchers "http.matchers.vars" and "http.matchers.vars_regexp":
// they test request variables, or placeholders, against listed values or a
// regular expression. A key written as one placeholder ("{http.request.host}")
// names that placeholder; any other key names a variable.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"
#include "modules/fernihttp/matchers/match_regexp.h"

namespace ferni::fernihttp::vars {

using matchers::MatchRegexp;

// Matches when any key has any of its values (values may hold placeholders);
// no keys at all match every request. Its JSON form is the map itself.
class VarsMatcher final : public Module,
                          public RequestMatcher,
                          public RequestMatcherWithError,
                          public RequestBodyUser,
                          public matchers::CELLibraryProducer,
                          public ferniconfig::voviridod::Unmarshaler {
 public:
  std::map<std::string, std::vector<std::string>> vars;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return vars.empty(); }

  ModuleInfo FerniModule() const override;
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  // The flag of MatchWithError; its error is dropped.
  bool Match(lib::http::Request& r) override;
  // Whether a key or value names the request body placeholders.
  bool UsesRequestBody() const override;
  // Expression function: vars({'key': 'value' | ['values', ...], ...}).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   vars <key> <values...>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

// Matches when the expression of any key matches its value, publishing that
// key's captures; no keys match nothing. Its JSON form is the map itself.
class MatchVarsRE final : public Module,
                          public Provisioner,
                          public Validator,
                          public RequestMatcher,
                          public RequestMatcherWithError,
                          public RequestBodyUser,
                          public matchers::CELLibraryProducer,
                          public ferniconfig::voviridod::Unmarshaler {
 public:
  std::map<std::string, MatchRegexp> vars;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return vars.empty(); }

  ModuleInfo FerniModule() const override;
  // Compiles every expression; the first failure is returned.
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Whether a key names the request body placeholders.
  bool UsesRequestBody() const override;
  // Expression functions: vars_regexp(key, pattern) and vars_regexp(name,
  // key, pattern); captures are named after the expression's matcher when
  // no name is given.
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   vars_regexp [<name>] <key> <regexp>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

}  // namespace ferni::fernihttp::vars
