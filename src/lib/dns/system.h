// What the system's own resolver offers when no DNS servers are configured:
// the servers its resolv.conf names (for queries the system library cannot
// make, such as SRV) and address lookups through the system library itself
// (hosts file, then DNS, as every other program on the machine sees them).
#pragma once

#include <string>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/dns/resolver.h"

namespace ferni::lib::dns {

// The name servers of a resolv.conf file, over "udp" (TCP for truncated
// answers). A file that is missing, unreadable or names no server gives the
// local server on port 53 of both loopback addresses, as the system library
// does.
std::vector<Server> SystemServers(const std::string& path = "/etc/resolv.conf");

// The addresses of host through the system library (getaddrinfo, run off the
// event loop). An IP literal is returned as it is. Errors read "lookup HOST:
// no such host" (payload kNotFound) or "lookup HOST: <reason>".
async::Task<Result<std::vector<IPRecord>>> LookupIPSystem(async::Ctx ctx, std::string host,
                                                         IPFamily family = IPFamily::kBoth);

}  // namespace ferni::lib::dns
