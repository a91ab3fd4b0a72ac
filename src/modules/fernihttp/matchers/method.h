// The request matcher "http.matchers.method": the request method against a
// list of methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// Matches when the method equals one of the listed ones byte for byte; its
// JSON form is the list itself.
class MatchMethod final : public Module,
                          public Provisioner,
                          public RequestMatcher,
                          public RequestMatcherWithError,
                          public CELLibraryProducer,
                          public ferniconfig::voviridod::Unmarshaler {
 public:
  std::vector<std::string> methods;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return methods.empty(); }

  ModuleInfo FerniModule() const override;
  // Upper-cases every method.
  lib::Error Provision(Context& ctx) override;
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: method(methods...): the methods as written (not upper-cased).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   method <methods...>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

}  // namespace ferni::fernihttp::matchers
