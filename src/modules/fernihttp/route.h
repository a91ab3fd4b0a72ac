// Routes of the HTTP app: matcher sets and the handlers that run when one of
// them matches, provisioned once and compiled into a chain of nested
// handlers shared by every request. Servers, subroutes, the reverse proxy and
// the config-file adapter write routes in this form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::fernihttp {

class Metrics;

// One matcher of a set: the module, seen through the interface it offers
// (MatchWithError when it offers both).
struct MatcherRef {
  std::shared_ptr<Module> module;
  RequestMatcherWithError* with_error = nullptr;
  RequestMatcher* plain = nullptr;
};

// The JSON form of a provisioned host matcher (module "http.matchers.host",
// a list of names), read without knowing its type; empty for any other
// matcher. Automatic HTTPS and the metrics host label read the names.
std::string HostMatcherJSON(const MatcherRef& m);

// Matches when all its matchers match.
class MatcherSet {
 public:
  std::vector<MatcherRef> matchers;

  // Match flags only; errors count as no match.
  bool Match(lib::http::Request& r) const;
  // The first failure or non-match ends the walk. A plain matcher that says
  // no reports the error it left in the variable "matchers.error".
  lib::Result<bool> MatchWithError(lib::http::Request& r) const;
};

// Matches when any set matches; an empty list matches every request.
class MatcherSets {
 public:
  std::vector<MatcherSet> sets;

  bool empty() const { return sets.empty(); }
  // A failure is stored in the variable "matchers.error" and counts as no match.
  bool AnyMatch(lib::http::Request& r) const;
  lib::Result<bool> AnyMatchWithError(lib::http::Request& r) const;
  // Appends the sets that LoadModule made of a RawMatcherSets field.
  lib::Error FromInterface(const LoadedModules& loaded);
  // "[ <matcher> <matcher> ...]"
  std::string String() const;
};

struct Route {
  // Within one request, only the first matching route of a group runs.
  std::string group;
  // Absent: the route matches every request.
  RawMatcherSets match;
  // Each handler names its module in its member "handler".
  std::vector<lib::json::RawJSON> handle;
  // No later route of the same list runs after this one matched.
  bool terminal = false;

  // Filled by provisioning.
  MatcherSets matcher_sets;
  std::vector<std::shared_ptr<Module>> handler_modules;
  std::vector<MiddlewareHandler*> handlers;
  std::shared_ptr<Metrics> metrics;
  Context provision_ctx;
  // The module name of the first handler ("static_response").
  std::string handler_name;

  lib::Error ProvisionMatchers(Context& ctx);
  lib::Error ProvisionHandlers(Context& ctx, std::shared_ptr<Metrics> metrics);
  lib::Error Provision(Context& ctx, std::shared_ptr<Metrics> metrics);
  // The route as one step of a chain that continues with next. The chain
  // refers to the provisioned route, which must neither change nor move
  // while the chain lives.
  std::shared_ptr<Handler> Compile(std::shared_ptr<Handler> next) const;

  // No group, matchers or handlers, and not terminal.
  bool Empty() const;
  std::string String() const;
};
FERNI_JSON_FIELDS(Route, (group, "group", omitempty), (match, "match", omitempty, module("http.matchers")),
                  (handle, "handle", omitempty, module("http.handlers", "handler")),
                  (terminal, "terminal", omitempty));

using RouteList = std::vector<Route>;

// Each route's operation in order; the first failure is "route %d: %v".
lib::Error ProvisionMatchers(RouteList& routes, Context& ctx);
lib::Error ProvisionHandlers(RouteList& routes, Context& ctx, std::shared_ptr<Metrics> metrics);
// Matchers, then handlers without metrics.
lib::Error ProvisionRoutes(RouteList& routes, Context& ctx);
// The routes nested first to last, the last continuing with next; an empty
// list is next itself. The chain refers to the routes (see Route::Compile).
std::shared_ptr<Handler> CompileRoutes(const RouteList& routes, std::shared_ptr<Handler> next);

// Ends every primary chain: sets the variable "unhandled" and writes nothing.
const std::shared_ptr<Handler>& ChainEndHandler();
// Ends every error chain: writes the status of the chain's handler error
// (500 when it carries none).
const std::shared_ptr<Handler>& ErrorChainEndHandler();

}  // namespace ferni::fernihttp
