// Routes of a block as one subroute: the directives' route values sorted by
// the directive order and grouped, a server's route list built from the
// blocks' subroutes, and the matcher token a handler directive may start with.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The servers' other half of this step: their TLS connection policies.
#include "ferniconfig/httpfernifile/connection_policies.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/token.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/server.h"

namespace ferni::ferniconfig::httpfernifile {

inline constexpr std::string_view kSubrouteModuleID = "http.handlers.subroute";

// The settings of the handler "http.handlers.subroute" as the adapter builds
// them. Directives that yield several routes at once put one of these (by
// value) into a "route" value; handle_errors puts one into its "error_route"
// value.
struct Subroute {
  fernihttp::RouteList routes;
  std::optional<fernihttp::HTTPErrorConfig> errors;
};
FERNI_JSON_FIELDS(Subroute, (routes, "routes", omitempty), (errors, "errors", omitempty));

// The subroute as a handler module of the registry.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> subrouteHandler(const Subroute& subroute);
// The settings of a subroute handler module; nothing for any other handler.
std::optional<Subroute> subrouteOf(const fernihttp::MiddlewareHandler& handler);
// The subroute's JSON as a handler object ("handler": "subroute"); empty with
// a warning when it cannot be encoded.
lib::json::RawJSON subrouteHandlerJSON(const Subroute& subroute, std::vector<Warning>* warnings);

// One subroute of route values ("route" class: a fernihttp::Route or a
// Subroute). With an order, every value's directive must be in it and the
// values are sorted by it, in place; without one (the route directive) they
// stay as written. Routes of "handle" (when more than one), of "root" (when
// more than one) and of "rewrite" (always: it takes a group even when the
// block has none) are grouped, with names taken from counter.
Result<Subroute> buildSubroute(std::vector<ConfigValue>& values, Counter& counter,
                               const std::vector<std::string>* order);

// Adds a block's subroute to a server's routes: inline when the block alone
// owns its listeners, has no address matchers and none of its routes matches
// on the host; otherwise wrapped in one terminal route carrying the matcher
// sets. blocks_in_pairing is the number of blocks sharing the listeners.
void appendSubrouteToRouteList(fernihttp::RouteList& routes, const Subroute& subroute,
                               const fernihttp::RawMatcherSets& matcher_sets, size_t blocks_in_pairing,
                               std::vector<Warning>* warnings);
// The same, reading the number of blocks from a pairing (its serverBlocks).
template <class Pairing>
void appendSubrouteToRouteList(fernihttp::RouteList& routes, const Subroute& subroute,
                               const fernihttp::RawMatcherSets& matcher_sets, const Pairing& pairing,
                               std::vector<Warning>* warnings) {
  appendSubrouteToRouteList(routes, subroute, matcher_sets, pairing.serverBlocks.size(), warnings);
}

// Joins neighbouring routes that have the same matcher sets, terminal flag
// and group into one route holding the handlers of both.
void consolidateRoutes(fernihttp::RouteList& routes);

// What a directive's first argument says as a matcher: "*" (every request:
// no set), a path starting with "/" (a path matcher), "@name" (that
// definition, "unrecognized matcher name: %+v" when there is none); any
// other text is no matcher token.
struct MatcherTokenSet {
  std::optional<fernihttp::RawMatcherSet> set;
  bool is_matcher = false;
};
Result<MatcherTokenSet> matcherSetFromMatcherToken(const voviridod::Token& token, const MatcherDefinitions* defs,
                                                   std::vector<Warning>* warnings);

}  // namespace ferni::ferniconfig::httpfernifile
