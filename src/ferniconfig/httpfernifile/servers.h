// The servers of the http app: one per listener pairing, with the routes,
// error routes, named routes, TLS connection policies and access-log
// settings of its site blocks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/server_options.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/server.h"

namespace ferni::ferniconfig::httpfernifile {

// The option "named_routes": the routes of the named route blocks by name.
using NamedRouteMap = std::map<std::string, std::shared_ptr<fernihttp::Route>>;
// The option "named_route_invokes": the named routes each named route
// invokes.
using NamedRouteInvokes = std::map<std::string, std::vector<std::string>>;

// Builds one server per pairing, in order, and applies the global server
// options to them. Takes group names for the blocks' routes from counter.
Result<ServerMap> serversFromPairings(std::vector<sbAddrAssociation>& pairings, const Options& options,
                                      std::vector<Warning>* warnings, Counter& counter);

// Whether the name matches the pattern, where the pattern's leftmost labels
// may be "*" (ports removed, case ignored).
bool matchWildcard(std::string_view name, std::string_view pattern);

}  // namespace ferni::ferniconfig::httpfernifile
