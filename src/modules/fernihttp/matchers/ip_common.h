// What the address matchers "remote_ip" and "client_ip" share: ranges with
// optional IPv6 zones, prepared once, and the test of one address against
// them on the request path without allocating.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "lib/net/ip_prefix.h"

namespace ferni::fernihttp::matchers {

// The prepared form of a list of ranges: one prefix and one zone (empty:
// any zone) per range, in the configured order.
struct IPRangeList {
  std::vector<lib::net::IPPrefix> cidrs;
  std::vector<std::string> zones;
};

// Prepares ranges ("10.0.0.0/8", "192.0.2.7", "fe80::/10%eth0"); global
// placeholders in them are replaced first, unknown ones becoming empty.
lib::Result<IPRangeList> provisionCidrsZonesFromRanges(const std::vector<std::string>& ranges);

// An address as requests carry it: "host:port", "[v6%zone]:port" or a bare
// host. The zone points into the text.
struct IPZone {
  lib::net::IPAddr ip;
  std::string_view zone;
};
lib::Result<IPZone> parseIPZoneFromString(std::string_view address);

struct IPMatchResult {
  bool matched = false;
  // False when some range held the address but each such range named
  // another zone.
  bool zone_filter = true;
};
// An IPv4-mapped IPv6 address is tested as the IPv4 address it carries too:
// a dual-stack listener sees IPv4 clients in that form, and IPv4 rules
// must still apply to them.
IPMatchResult matchIPByCidrZones(const lib::net::IPAddr& ip, std::string_view zone, const IPRangeList& ranges);

// Whether r came over TLS before its handshake finished (early data): its
// peer address is not verified yet.
bool tlsHandshakeIncomplete(const lib::http::Request& r);

// The error of a match attempted before the handshake completed (425).
lib::Error tooEarlyError();

// The provisioned state and the test both address matchers run; they
// differ in the address they test and in the words of their log entries.
class IPMatcherCore {
 public:
  struct Messages {
    std::string_view unparsable;     // "getting remote IP"
    std::string_view zone_mismatch;  // "zone ID from remote IP did not match"
  };
  explicit IPMatcherCore(Messages messages) : messages_(messages) {}

  // Takes the module's logger and prepares the ranges.
  lib::Error Provision(Context& ctx, const Module& module, const std::vector<std::string>& ranges);
  // Whether address lies in a range whose zone fits. An address that does
  // not parse is logged and does not match.
  bool Match(std::string_view address) const;

 private:
  Messages messages_;
  IPRangeList ranges_;
  lib::log::Logger logger_;
};

// Reads every "<name> RANGES..." line of a matcher's Voviridod form into
// ranges ("private_ranges" standing for the private ranges); a block fails.
// A non-empty `refused` argument fails with refused_message.
lib::Error unmarshalIPRanges(ferniconfig::voviridod::Dispenser& d, std::string_view matcher,
                             std::vector<std::string>& ranges, std::string_view refused = {},
                             std::string_view refused_message = {});

}  // namespace ferni::fernihttp::matchers
