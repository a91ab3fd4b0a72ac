// The built-in directives that group other directives or hand a request to
// other routes: route, handle, handle_errors and invoke.
#include <map>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/builtin_directives.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/matcher_set.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {

// Class arguments such as 5xx become range clauses and exact codes share one trailing list, so the
// input order survives only within each kind. The first bad argument ends the call with an error.
// No arguments give an empty string, which parseHandleErrors reads as no restriction.
Result<std::string> statusCodesExpression(std::span<const std::string> codes) {
  std::vector<std::string> clauses;
  std::vector<std::string> exact;
  for (const std::string& code : codes) {
    // The length is settled before anything else, so 40 and 5000 fail here and the code below can
    // rely on three characters.
    if (code.size() != 3) return lib::Errorf("bad status value '%s'", code);
    if (code.ends_with("xx")) {
      const std::string digit = code.substr(0, 1);
      // For 5xx just the 5 is parsed, and the clause then covers 500 to 599. An error names that
      // one character: axx reports 'a'. The suffix test is case-sensitive, so 5XX falls through to
      // the exact branch and fails there as a whole.
      if (Result<int64_t> n = lib::ParseInt(digit); !n) return lib::Errorf("bad status value '%s': %v", digit, n.error());
      clauses.push_back(lib::Sprintf("{http.error.status_code} >= %s00 && {http.error.status_code} <= %s99", digit,
                                     digit));
      continue;
    }
    // Parsing is a check only. The number is dropped and the argument's own text goes into the
    // list.
    if (Result<int64_t> n = lib::ParseInt(code); !n) return lib::Errorf("bad status value '%s': %v", code, n.error());
    exact.push_back(code);
  }
  std::string expression = lib::Join(clauses, " || ");
  if (!exact.empty()) {
    if (!expression.empty()) expression += " || ";
    expression += "{http.error.status_code} in [" + lib::Join(exact, ", ") + "]";
  }
  return expression;
}

namespace {

// A directive's value in the source-like form of error messages.
std::string describeValue(const ConfigValue& v) {
  // The pointer form of any_cast gives null unless the stored type matches exactly, so each test
  // doubles as a type switch. The shared_ptr<Subroute> branch covers what parseHandleErrors
  // returns, for instance when handle_errors is written inside a route block.
  if (const auto* bind = std::any_cast<addressesWithProtocols>(&v.Value)) {
    return lib::Sprintf("httpfernifile.addressesWithProtocols{addresses:%#v, protocols:%#v}", bind->addresses,
                        bind->protocols);
  }
  if (const auto* sr = std::any_cast<std::shared_ptr<Subroute>>(&v.Value)) {
    Result<std::string> json = *sr ? lib::json::Marshal(**sr) : Result<std::string>(std::string("null"));
    return "&httpfernifile.Subroute" + (json ? *json : std::string("{}"));
  }
  return lib::DemangledTypeName(v.Value.type());
}

//   route [<matcher>] {
//       <directive> ...
//   }
// The directives run in the order written; any handler directive may be
// used, ordered or not.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseRoute(Helper& h) {
  // Parsing comes first and the type check second, so an error inside the block is reported before
  // a misplaced directive. The check accepts a Route or Subroute held by value; a
  // shared_ptr<Subroute> is another type to any_cast and is refused.
  Result<std::vector<ConfigValue>> values = parseSegmentAsConfig(h);
  if (!values) return values.error();
  for (const ConfigValue& v : *values) {
    if (!std::any_cast<fernihttp::Route>(&v.Value) && !std::any_cast<Subroute>(&v.Value)) {
      return h.Errf(
          "%s directive returned something other than an HTTP route or subroute: %s (only handler directives can "
          "be used in routes)",
          v.directive, describeValue(v));
    }
  }
  // The null order is what sets route apart from handle, whose path through ParseSegmentAsSubroute
  // passes a directive order.
  Result<Subroute> subroute = buildSubroute(*values, h.groupCounter(), nullptr);
  if (!subroute) return subroute.error();
  return subrouteHandler(*subroute);
}

//   handle [<matcher>] {
//       <directive> ...
//   }
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseHandle(Helper& h) { return ParseSegmentAsSubroute(h); }

//   handle_errors [<status>...] {
//       <directive> ...
//   }
// Its routes run when a request's handling failed; status arguments (404,
// 5xx) limit them to those error statuses.
Result<std::vector<ConfigValue>> parseHandleErrors(Helper& h) {
  // This directive is registered without the handler wrapper, so nothing has looked at its tokens
  // for a matcher and every argument on the line is taken as a status.
  h.Next();
  const std::vector<std::string> codes = h.RemainingArgs();
  Result<std::string> expression = statusCodesExpression(codes);
  if (!expression) return h.WrapErr(expression.error());
  // Without status arguments no expression is built, so a plain handle_errors works even where the
  // expression matcher is unavailable.
  if (!expression->empty() && !expressionMatcherAvailable()) {
    return h.Errf("handle_errors with status codes: %v", expressionMatcherUnavailable());
  }
  // The block parser takes no arguments on the directive's line.
  h.DeleteN(static_cast<int>(codes.size()));
  // parseSegmentAsConfig starts with its own Next, so the cursor has to be back before the
  // directive name.
  h.Reset();

  Result<std::shared_ptr<fernihttp::MiddlewareHandler>> handler = ParseSegmentAsSubroute(h);
  if (!handler) return handler.error();
  // The handler interface gives no module information, so the cast reaches the Module side of the
  // same object. Its ID proves the kind, and JSONModuleObject below needs the module itself.
  const auto* module = dynamic_cast<const Module*>(handler->get());
  if (!module || module->FerniModule().ID.str() != kSubrouteModuleID) return h.Err("segment was not parsed as a subroute");

  fernihttp::Route route;
  if (!expression->empty()) {
    route.match.push_back(fernihttp::RawMatcherSet{{"expression", h.JSON(*expression)}});
  }
  std::optional<lib::json::RawJSON> json = JSONModuleObject(*module, "handler", "subroute", h.warnings());
  route.handle.push_back(json ? std::move(*json) : lib::json::RawJSON());
  // The single route is wrapped in a Subroute behind a shared_ptr and labelled "error_route",
  // which keeps it distinct from the ordinary routes that handler directives return.
  auto errors = std::make_shared<Subroute>();
  errors->routes.push_back(std::move(route));
  return std::vector<ConfigValue>{ConfigValue{"error_route", std::move(errors)}};
}

//   invoke [<matcher>] <route name>
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseInvoke(Helper& h) {
  // The handler wrapper has already removed a matcher and rewound the cursor, so this lands on the
  // directive name. Exactly one argument must follow: a second one, or a block, makes the later
  // Next succeed and is an error.
  h.Next();
  if (!h.NextArg()) return h.ArgErr();
  const std::string name = h.Val();
  if (h.Next()) return h.ArgErr();

  // The caller gives each server the named routes its sites invoke.
  std::any& invoked = h.State()[std::string(kNamedRouteState)];
  // Indexing the state creates an empty value on first use, which the cast reports as null. Later
  // invokes that share this state find the set and add to it.
  if (!std::any_cast<NamedRouteSet>(&invoked)) invoked = NamedRouteSet();
  std::any_cast<NamedRouteSet>(&invoked)->insert(name);

  Result<std::string> json = lib::json::Marshal(std::map<std::string, std::string>{{"name", name}});
  if (!json) return json.error();
  return newHandlerModule("http.handlers.invoke", *json);
}

}  // namespace

// Handler registration adds matcher handling and wraps the result in a route. handle_errors
// returns a finished config value instead, so it registers its parser directly.
FERNI_REGISTER(RegisterHandlerDirective("route", parseRoute));
FERNI_REGISTER(RegisterHandlerDirective("handle", parseHandle));
FERNI_REGISTER_DIRECTIVE("handle_errors", parseHandleErrors);
FERNI_REGISTER(RegisterHandlerDirective("invoke", parseInvoke));

}  // namespace ferni::ferniconfig::httpfernifile
