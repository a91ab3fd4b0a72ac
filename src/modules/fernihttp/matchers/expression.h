// The request matcher "http.matchers.expression": one boolean expression
// over the request. Placeholders written in braces ({http.request.uri.path})
// read request values, and every matcher module that produces an expression
// library is callable as a function (host('a.example'), header({...}), ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/cel/cel.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::fernihttp::matchers {

// Compiled and planned once at provisioning; a request costs one evaluation
// of the planned program, which many requests run at once. Its JSON form is
// the expression as a string, or {"expr", "name"} when it has a name.
class MatchExpression final : public Module,
                              public Provisioner,
                              public RequestMatcher,
                              public RequestMatcherWithError,
                              public RequestBodyUser,
                              public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string expr;
  // The named matcher holding the expression: default name of the captures
  // of the regular-expression functions.
  std::string name;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;

  ModuleInfo FerniModule() const override;
  // Rewrites the placeholders, compiles against the matcher libraries and
  // plans; a non-boolean expression is refused.
  lib::Error Provision(Context& ctx) override;
  // An evaluation error is logged and returned.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  // MatchWithError's flag; a failure is left in "matchers.error".
  bool Match(lib::http::Request& r) override;
  // Whether the expression reads the request body placeholders.
  bool UsesRequestBody() const override;
  //   expression <expr>
  //   expression <tokens...>     (joined with spaces)
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The placeholder names the expression reads, in order, repeats kept; an
  // empty entry for a name computed while evaluating.
  std::vector<std::string> Placeholders() const { return placeholders_; }
  // The text that was compiled.
  const std::string& expandedExpr() const { return expanded_; }

 private:
  std::string expanded_;
  std::vector<std::string> placeholders_;
  lib::cel::Program prg_;
  lib::log::Logger log_;
};

// {name} becomes ph(req, "name") (names: a letter, then one or more word
// characters, dots or hyphens); a backslash before the brace keeps it as
// literal text.
std::string rewriteCELPlaceholders(std::string_view expr);

}  // namespace ferni::fernihttp::matchers
