/*
 * Splits the work between configuration and provisioning. UnmarshalVoviridod only collects text in
 * ranges; Provision turns each entry into a prefix through CIDRExpressionToPrefix and stores the
 * list in prefixes_, which GetIPRanges hands out without parsing again. Provision therefore has to
 * succeed before the first request.
 */
#include "modules/fernihttp/ipsources/static_ip_range.h"

#include "lib/base/format.h"

namespace ferni::fernihttp::ipsources {

lib::Result<lib::net::IPPrefix> CIDRExpressionToPrefix(std::string_view expr) {
  if (expr.find('/') == std::string_view::npos) {
    std::string_view addr = expr;
    // Only IPv6 addresses carry zones, and a zone has a name.
    if (size_t pct = addr.find('%'); pct != std::string_view::npos && addr.find(':') != std::string_view::npos) {
      if (pct + 1 == addr.size())
        return lib::Errorf("invalid IP address: '%s': %v", expr,
                           lib::Errorf("ParseAddr(%q): zone must be a non-empty string", expr));
      addr = addr.substr(0, pct);
    }
    std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(addr);
    if (!ip)
      return lib::Errorf("invalid IP address: '%s': %v", expr,
                         lib::Errorf("ParseAddr(%q): unable to parse IP", expr));
    return lib::net::IPPrefix(*ip, ip->BitLen());
  }
  lib::Result<lib::net::IPPrefix> prefix = lib::net::IPPrefix::Parse(expr);
  if (!prefix.ok()) return lib::Errorf("parsing CIDR expression: '%s': %v", expr, prefix.error());
  return prefix;
}

FERNI_REGISTER_MODULE(StaticIPRange);

ModuleInfo StaticIPRange::FerniModule() const { return MakeModuleInfo<StaticIPRange>("http.ip_sources.static"); }

lib::Error StaticIPRange::Provision(Context&) {
  // Filled aside and stored only after the loop, so a bad range leaves prefixes_ as it was.
  auto prefixes = std::make_shared<std::vector<lib::net::IPPrefix>>();
  prefixes->reserve(ranges.size());
  for (const std::string& r : ranges) {
    lib::Result<lib::net::IPPrefix> prefix = CIDRExpressionToPrefix(r);
    if (!prefix.ok()) return prefix.error();
    prefixes->push_back(*prefix);
  }
  prefixes_ = std::move(prefixes);
  return {};
}

IPRanges StaticIPRange::GetIPRanges(lib::http::Request&) { return prefixes_; }

lib::Error StaticIPRange::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the module's name
  while (d.NextArg()) {
    if (d.Val() == "private_ranges") {
      // The shorthand is expanded only here: in JSON ranges, "private_ranges" would reach
      // Provision as a bad address.
      ranges.insert(ranges.end(), std::begin(kPrivateRanges), std::end(kPrivateRanges));
    } else {
      ranges.push_back(d.Val());
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::ipsources
