// What the dynamic upstream sources share among their files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/dns/resolver.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/reverseproxy/upstreams_dynamic.h"

namespace ferni::fernihttp::reverseproxy {

// The configured DNS servers, or those of the system's resolv.conf.
lib::Result<std::shared_ptr<const lib::dns::Resolver>> dynamicResolver(
    const std::optional<UpstreamResolver>& configured, lib::Duration dialTimeout, lib::Duration fallbackDelay);

// New upstreams, one per dial address, for the handler to provision.
std::vector<std::shared_ptr<Upstream>> upstreamsOf(const std::vector<std::string>& addresses);

}  // namespace ferni::fernihttp::reverseproxy
