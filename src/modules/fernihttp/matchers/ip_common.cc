/*
 * Parses IP ranges and addresses with optional zones and matches one against the other, as shared
 * ground for matchers on IP addresses. IPMatcherCore::Provision turns the configured texts into
 * two parallel lists, prefixes and zones, and must succeed before Match is of use. Match parses
 * one address, walks those lists and logs why it failed when the address is unreadable or only the
 * zone differs. The configuration parser just collects texts and leaves checking them to
 * provisioning.
 */
#include "modules/fernihttp/matchers/ip_common.h"

#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/ipsources/static_ip_range.h"

namespace ferni::fernihttp::matchers {
namespace {

// The host of "host:port" or "[host]:port" as a view into text, with the
// rules of SplitHostPort; false when text does not split (no port, or an
// IPv6 address without brackets). Views, because a bare address (the usual
// client_ip) must not cost an error value per request.
bool splitHost(std::string_view text, std::string_view& host) {
  // host may already be written when the result is false, so callers must use it only on true.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t open_from = 0, close_from = 0;
  if (text.front() == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  return text.find('[', open_from) == std::string_view::npos && text.find(']', close_from) == std::string_view::npos;
}

lib::Error parseAddrError(std::string_view text) { return lib::Errorf("ParseAddr(%q): unable to parse IP", text); }

}  // namespace

lib::Result<IPRangeList> provisionCidrsZonesFromRanges(const std::vector<std::string>& ranges) {
  // Global values only: there is no request yet.
  Replacer repl;
  IPRangeList out;
  out.cidrs.reserve(ranges.size());
  out.zones.reserve(ranges.size());
  for (const std::string& raw : ranges) {
    std::string expr = repl.ReplaceAll(raw, "");
    std::string zone;
    // The zone runs to the next '%' or the end: "fe80::/10%eth0" gives the range "fe80::/10" and
    // the zone "eth0".
    if (const size_t pct = expr.find('%'); pct != std::string::npos) {
      const size_t end = expr.find('%', pct + 1);
      zone = expr.substr(pct + 1, end == std::string::npos ? std::string::npos : end - pct - 1);
      expr.resize(pct);
    }
    // Pushed for every range, even when empty, so that zones[i] belongs to cidrs[i]. A parse
    // failure below discards both lists together.
    out.zones.push_back(std::move(zone));
    if (expr.find('/') == std::string::npos) {
      std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(expr);
      if (!ip) return lib::Errorf("invalid IP address: '%s': %v", expr, parseAddrError(expr));
      out.cidrs.emplace_back(*ip, ip->BitLen());
      continue;
    }
    lib::Result<lib::net::IPPrefix> prefix = lib::net::IPPrefix::Parse(expr);
    if (!prefix.ok()) return lib::Errorf("parsing CIDR expression '%s': %v", expr, prefix.error());
    out.cidrs.push_back(*prefix);
  }
  return out;
}

lib::Result<IPZone> parseIPZoneFromString(std::string_view address) {
  std::string_view host = address;
  // Text that doesn't split is taken whole: "::1" has a second colon and no brackets, so it is
  // read as an address without a port.
  if (std::string_view h; !address.empty() && splitHost(address, h)) host = h;
  IPZone out;
  // Cut after the port is gone: "[fe80::1%eth0]:80" first yields "fe80::1%eth0", then the zone
  // "eth0" and the address "fe80::1".
  if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
    const size_t end = host.find('%', pct + 1);
    out.zone = host.substr(pct + 1, end == std::string_view::npos ? std::string_view::npos : end - pct - 1);
    host = host.substr(0, pct);
  }
  std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(host);
  if (!ip) return parseAddrError(host);
  out.ip = *ip;
  return out;
}

IPMatchResult matchIPByCidrZones(const lib::net::IPAddr& ip, std::string_view zone, const IPRangeList& ranges) {
  IPMatchResult res;
  const lib::net::IPAddr unmapped = ip.Unmap();
  for (size_t i = 0; i < ranges.cidrs.size(); ++i) {
    const lib::net::IPPrefix& prefix = ranges.cidrs[i];
    if (!prefix.Contains(ip) && !prefix.Contains(unmapped)) continue;
    if (ranges.zones[i].empty() || ranges.zones[i] == zone) {
      res.matched = true;
      return res;
    }
    // The range holds the address but wants another zone. The walk goes on, since a later range
    // may still match; the flag lets the caller tell this miss from an address outside the ranges.
    res.zone_filter = false;
  }
  return res;
}

// The server hands a TLS request to the routes only once its connection's
// handshake has finished: it accepts no early data. This is the one place
// to change when it does.
bool tlsHandshakeIncomplete(const lib::http::Request&) { return false; }

lib::Error tooEarlyError() {
  return Error(425, lib::Error("TLS handshake not complete, remote IP cannot be verified"));
}

lib::Error IPMatcherCore::Provision(Context& ctx, const Module& module, const std::vector<std::string>& ranges) {
  logger_ = ctx.Logger(&module);
  lib::Result<IPRangeList> list = provisionCidrsZonesFromRanges(ranges);
  if (!list.ok()) return list.error();
  // Replaced only once the whole list has parsed, so a failure leaves the earlier ranges in place.
  ranges_ = std::move(*list);
  return {};
}

bool IPMatcherCore::Match(std::string_view address) const {
  lib::Result<IPZone> parsed = parseIPZoneFromString(address);
  // An unreadable address counts as no match and is logged, not returned as an error.
  if (!parsed.ok()) {
    logger_.Error(messages_.unparsable, lib::log::Err(parsed.error()));
    return false;
  }
  const IPMatchResult res = matchIPByCidrZones(parsed->ip, parsed->zone, ranges_);
  if (!res.matched && !res.zone_filter)
    logger_.Debug(messages_.zone_mismatch, lib::log::String("zone", parsed->zone));
  return res.matched;
}

lib::Error unmarshalIPRanges(ferniconfig::voviridod::Dispenser& d, std::string_view matcher,
                             std::vector<std::string>& ranges, std::string_view refused,
                             std::string_view refused_message) {
  while (d.Next()) {
    while (d.NextArg()) {
      const std::string val = d.Val();
      // Tested before anything is added for this word; a blank refused turns the check off.
      if (!refused.empty() && val == refused) return d.Err(refused_message);
      // The shorthand is expanded here, so provisioning sees ordinary ranges and the JSON form
      // holds them written out.
      if (val == "private_ranges") {
        ranges.insert(ranges.end(), std::begin(ipsources::kPrivateRanges), std::end(ipsources::kPrivateRanges));
        continue;
      }
      ranges.push_back(val);
    }
    if (d.NextBlock(0)) return d.Errf("malformed %s matcher: blocks are not supported", matcher);
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
