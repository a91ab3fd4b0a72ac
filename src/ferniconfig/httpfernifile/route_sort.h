// The order of a block's routes: by the position of their directive, then,
// among the routes of one directive, by how specific their path is.
//
// Among one directive's routes, "a before b" is: a longer single path first,
// the exact path before the same path with a trailing "*", equal lengths in
// byte order, and any route with matchers before a route without. For vars
// and log_level it is mirrored. That relation leaves a route with other
// matchers (no single path) unordered against the single-path routes,
// which are ordered among themselves, so it is no strict weak order and
// cannot drive a comparison sort. sortRoutes (directives.h) instead gives
// the stable topological order of the relation: every pair the relation
// orders comes out in that order, and each place goes to the earliest
// written value that may take it. Where the relation is a strict weak
// order, that is exactly what a stable sort by it gives.
#pragma once

#include <string_view>

#include "ferniconfig/httpfernifile/directives.h"

namespace ferni::ferniconfig::httpfernifile {

// The relation above between two values of the same directive.
bool routeBefore(std::string_view directive, const ConfigValue& a, const ConfigValue& b);

}  // namespace ferni::ferniconfig::httpfernifile
