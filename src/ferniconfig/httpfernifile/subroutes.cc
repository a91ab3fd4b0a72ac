/*
 * Builds route lists from the values of directives and carries subroutes to and from handler
 * modules and JSON. buildSubroute sorts the values if given an order, assigns group names from the
 * caller's counter, and lets consolidateRoutes merge neighbours last. appendSubrouteToRouteList
 * places a subroute in an outer list, either spliced in or wrapped by subrouteHandlerJSON in one
 * terminal route. subrouteHandler and subrouteOf are opposite directions of one conversion, both
 * by way of JSON.
 */
#include "ferniconfig/httpfernifile/subroutes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ferni/modules.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"

namespace ferni::ferniconfig::httpfernifile {

using fernihttp::RawMatcherSet;
using fernihttp::Route;

// The module is made from the JSON text alone, so later changes to the subroute do not reach the
// handler.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> subrouteHandler(const Subroute& subroute) {
  Result<std::string> json = lib::json::Marshal(subroute);
  if (!json) return json.error();
  return newHandlerModule(kSubrouteModuleID, *json);
}

// An empty result means either another kind of handler or a subroute whose JSON could not be
// written or read back; callers cannot tell these apart.
std::optional<Subroute> subrouteOf(const fernihttp::MiddlewareHandler& handler) {
  const auto* module = dynamic_cast<const Module*>(&handler);
  if (!module || module->FerniModule().ID.str() != kSubrouteModuleID) return std::nullopt;
  Result<std::string> json = MarshalModule(*module);
  if (!json) return std::nullopt;
  Subroute subroute;
  // Unmarshal's result is true on failure, the reverse of the Result tested above.
  if (lib::json::Unmarshal(*json, subroute)) return std::nullopt;
  return subroute;
}

lib::json::RawJSON subrouteHandlerJSON(const Subroute& subroute, std::vector<Warning>* warnings) {
  std::optional<lib::json::RawJSON> json =
      JSONModuleObject(subroute, "handler", ModuleID(kSubrouteModuleID).Name(), warnings);
  // A failure yields an empty RawJSON instead of an error, so the caller carries on.
  return json ? std::move(*json) : lib::json::RawJSON();
}

// Sorts the caller's vector in place when an order is given; with a null order the values keep
// their sequence and directive names are not checked. Values holding neither a Route nor a
// Subroute are skipped.
Result<Subroute> buildSubroute(std::vector<ConfigValue>& values, Counter& counter,
                               const std::vector<std::string>* order) {
  if (order) {
    for (const ConfigValue& v : values) {
      if (std::find(order->begin(), order->end(), v.directive) == order->end()) {
        return lib::Errorf(
            "directive '%s' is not an ordered HTTP handler, so it cannot be used here - try placing within a "
            "route block or using the order global option",
            v.directive);
      }
    }
    sortRoutes(values, *order);
  }

  // Only one route of each of these directives runs per request.
  struct Exclusive {
    std::string_view directive;
    std::string group;
  };
  std::array<Exclusive, 3> exclusive = {{{"handle", {}}, {"rewrite", {}}, {"root", {}}}};
  for (Exclusive& e : exclusive) {
    int count = 0;
    for (const ConfigValue& v : values) {
      if (v.directive == e.directive && ++count == 2) break;
    }
    // A group matters once there are two routes to choose between, but "rewrite" takes a name even
    // with no values. For handle, handle, root the counter is advanced twice: for handle and for
    // rewrite, while root stays ungrouped.
    if (count > 1 || e.directive == "rewrite") e.group = counter.nextGroup();
  }

  Subroute subroute;
  for (const ConfigValue& v : values) {
    const Route* route = std::any_cast<Route>(&v.Value);
    auto ex = std::find_if(exclusive.begin(), exclusive.end(),
                           [&](const Exclusive& e) { return e.directive == v.directive; });
    if (route && ex != exclusive.end()) {
      // The route is copied because the pointer leads into the caller's value, which must keep its
      // own group.
      Route grouped = *route;
      grouped.group = ex->group;
      subroute.routes.push_back(std::move(grouped));
    } else if (route) {
      subroute.routes.push_back(*route);
    } else if (const auto* nested = std::any_cast<Subroute>(&v.Value)) {
      // A directive's own subroute is spliced in; error routes would be
      // lost that way, so such a value is a directive's mistake.
      if (nested->errors && !nested->errors->routes.empty()) {
        return lib::Error("found subroute with more than just routes; perhaps it should have been wrapped in a route?");
      }
      // Spliced routes keep the groups they came with, even under one of the exclusive directives.
      subroute.routes.insert(subroute.routes.end(), nested->routes.begin(), nested->routes.end());
    }
  }
  // Has to come after the grouping, since routes are merged only if their groups are equal.
  consolidateRoutes(subroute.routes);
  return subroute;
}

void appendSubrouteToRouteList(fernihttp::RouteList& routes, const Subroute& subroute,
                               const fernihttp::RawMatcherSets& matcher_sets, size_t blocks_in_pairing,
                               std::vector<Warning>* warnings) {
  const bool has_error_routes = subroute.errors && !subroute.errors->routes.empty();
  if (matcher_sets.empty() && subroute.routes.empty() && !has_error_routes) return;

  bool wrap = true;
  if (matcher_sets.empty() && blocks_in_pairing == 1) {
    // A host matcher inside must not leak to the server's later routes.
    wrap = std::any_of(subroute.routes.begin(), subroute.routes.end(), [](const Route& r) {
      return std::any_of(r.match.begin(), r.match.end(), [](const RawMatcherSet& s) { return s.contains("host"); });
    });
  }
  if (!wrap) {
    routes.insert(routes.end(), subroute.routes.begin(), subroute.routes.end());
    return;
  }
  // Being terminal, the route keeps later routes of the list from running once it has matched. A
  // site with matchers but no routes still gets one, without handlers, so its requests do not fall
  // through to another site.
  Route route;
  route.terminal = true;
  route.match = matcher_sets;
  if (!subroute.routes.empty() || has_error_routes) route.handle.push_back(subrouteHandlerJSON(subroute, warnings));
  if (!route.match.empty() || !route.handle.empty()) routes.push_back(std::move(route));
}

// Only neighbours are merged, as joining routes further apart would change the order of handlers:
// A A B A becomes A B A. After a merge the index stays put, so a longer run folds into its first
// route.
void consolidateRoutes(fernihttp::RouteList& routes) {
  for (size_t i = 0; i + 1 < routes.size();) {
    Route& a = routes[i];
    Route& b = routes[i + 1];
    if (a.match == b.match && a.terminal == b.terminal && a.group == b.group) {
      // The handlers must be moved out before the erase, which destroys b's element.
      a.handle.insert(a.handle.end(), std::make_move_iterator(b.handle.begin()),
                      std::make_move_iterator(b.handle.end()));
      routes.erase(routes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      i++;
    }
  }
}

// The true flag marks the token as a matcher. "*" sets it without a matcher set, since it matches
// everything; a token with none of the three forms gives a default result, not an error.
Result<MatcherTokenSet> matcherSetFromMatcherToken(const voviridod::Token& token, const MatcherDefinitions* defs,
                                                   std::vector<Warning>* warnings) {
  const std::string& text = token.text;
  if (text == "*") return MatcherTokenSet{std::nullopt, true};
  if (text.starts_with('/')) {
    std::optional<lib::json::RawJSON> paths = JSON(std::vector<std::string>{text}, warnings);
    return MatcherTokenSet{RawMatcherSet{{"path", paths ? std::move(*paths) : lib::json::RawJSON()}}, true};
  }
  if (text.starts_with('@')) {
    // Names are looked up with their "@". Null definitions end in the same error as an unknown
    // name.
    if (defs) {
      auto it = defs->find(text);
      if (it != defs->end()) return MatcherTokenSet{it->second, true};
    }
    return lib::Errorf("unrecognized matcher name: %+v", text);
  }
  return MatcherTokenSet{};
}

}  // namespace ferni::ferniconfig::httpfernifile
