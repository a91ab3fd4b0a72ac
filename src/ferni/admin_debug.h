// The admin endpoint's diagnostics routes, "/debug/pprof/..." and
// "/debug/vars": what the process can tell about itself (its command line,
// runtime, threads, memory and allocator), and symbol lookup for addresses.
// Profiles it cannot produce (CPU, execution trace) answer 501.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ferni/admin_mux.h"

namespace ferni {

// Pattern and handler of each diagnostics route.
std::vector<std::pair<std::string, AdminMux::Route>> debugRoutes();

}  // namespace ferni
