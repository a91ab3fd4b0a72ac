// The admin endpoint's diagnostics routes, "/debug/pprof/..." and
// "/debug/vars": what the process can tell about itself (its command line,
// runtime, threads, memory and allocator), and symbol lookup for addresses.
// Profiles it cannot produce (CPU, execution trace) answer 501.
#pragma once

#include <vector>

#include "ferni/admin.h"

namespace ferni {

// The diagnostics routes.
std::vector<AdminRoute> debugRoutes();

}  // namespace ferni
