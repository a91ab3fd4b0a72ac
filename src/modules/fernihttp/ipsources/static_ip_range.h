// The IP range source "http.ip_sources.static": the same configured ranges
// for every request, for a server's trusted proxies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/net/ip_prefix.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::fernihttp::ipsources {

// The ranges "private_ranges" stands for in configuration files.
inline constexpr std::string_view kPrivateRanges[] = {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8",
                                                      "127.0.0.1/8",    "fd00::/8",      "::1"};

// An address ("10.0.0.1", "fe80::1%eth0": the zone is dropped) as a
// full-length prefix, or a CIDR prefix ("10.0.0.0/8"; bits past the length
// are ignored).
lib::Result<lib::net::IPPrefix> CIDRExpressionToPrefix(std::string_view expr);

class StaticIPRange final : public Module,
                            public Provisioner,
                            public IPRangeSource,
                            public ferniconfig::voviridod::Unmarshaler {
 public:
  // Addresses or CIDR prefixes.
  std::vector<std::string> ranges;

  ModuleInfo FerniModule() const override;
  // Parses the ranges; the first bad one fails.
  lib::Error Provision(Context& ctx) override;
  IPRanges GetIPRanges(lib::http::Request& r) override;
  //   static <ranges...>|private_ranges
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  IPRanges prefixes_;
};
FERNI_JSON_FIELDS(StaticIPRange, (ranges, "ranges", omitempty));

}  // namespace ferni::fernihttp::ipsources
