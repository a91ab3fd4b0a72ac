// The A/AAAA upstream source.
#include "lib/base/format.h"
#include "lib/dns/system.h"
#include "lib/log/field.h"
#include "lib/net/host_port.h"
#include "modules/fernihttp/reverseproxy/upstreams_dynamic_internal.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::reverseproxy {

FERNI_REGISTER_MODULE(AUpstreams);

namespace {

// Taking the resolver by value keeps it alive in the coroutine's frame until the lookup ends.
lib::async::Task<lib::Result<std::vector<lib::dns::IPRecord>>> lookupIPVia(
    std::shared_ptr<const lib::dns::Resolver> r, lib::async::Ctx ctx, std::string name, lib::dns::IPFamily family) {
  co_return co_await r->LookupIP(std::move(ctx), std::move(name), family);
}

}  // namespace

ModuleInfo AUpstreams::FerniModule() const { return MakeModuleInfo<AUpstreams>("http.reverse_proxy.upstreams.a"); }

lib::Error AUpstreams::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (refresh.Nanoseconds() == 0) refresh = lib::Duration(lib::kMinute);
  if (port.empty()) port = "80";
  // Without a configured resolver, dial_timeout and dial_fallback_delay play no part in the
  // lookup.
  if (!resolver) {
    // The system library answers as for every other program: hosts file first.
    lookup_ = lib::dns::LookupIPSystem;
    return {};
  }
  lib::Result<std::shared_ptr<const lib::dns::Resolver>> r =
      dynamicResolver(resolver, dial_timeout, dial_fallback_delay);
  if (!r) return r.error();
  lookup_ = [r = *r](lib::async::Ctx c, std::string name, lib::dns::IPFamily family) {
    return lookupIPVia(r, std::move(c), std::move(name), family);
  };
  return {};
}

std::string AUpstreams::String() const { return lib::net::JoinHostPort(name, port); }

// Once either version is set, an unset one counts as off: ipv4 true alone gives "ip4". With
// neither set, both stay on and the result is "ip".
std::string AUpstreams::network() const {
  bool v4 = true, v6 = true;
  if (versions && (versions->ipv4 || versions->ipv6)) {
    v4 = versions->ipv4.value_or(false);
    v6 = versions->ipv6.value_or(false);
  }
  if (v4 && !v6) return "ip4";
  if (v6 && !v4) return "ip6";
  return "ip";
}

lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> AUpstreams::GetUpstreams(
    lib::http::Request& r) {
  const Replacer* repl = GetReplacer(r);
  auto replaced = [&](const std::string& s) { return repl != nullptr ? repl->ReplaceAll(s, "") : s; };
  const std::string net = network();
  // The network is part of the key, so that sources differing only in versions keep separate
  // entries, such as "example.com:80ip4" and "example.com:80ip6". Placeholders are expanded first,
  // so requests with different values do not share an answer.
  const std::string key = replaced(String() + net);
  upstreamLookupCache& cache = aCache();
  if (upstreamLookupCache::Addresses a = cache.fresh(key)) co_return upstreamsOf(*a);
  const lib::async::Ctx ctx = r.Context();
  const std::string host = replaced(name), hostPort = replaced(port);
  for (;;) {
    // The lambda borrows locals of this coroutine, which live on in its frame while it waits here.
    upstreamLookupCache::Refreshed got = co_await cache.refresh(
        key, [&, this]() -> lib::async::Task<upstreamLookupCache::Refreshed> {
          co_return co_await refreshEntry(ctx, key, host, hostPort, net);
        });
    // An abandoned result means that the request behind the lookup ended before it succeeded. That
    // says nothing about the name, so a request still running tries again; one that has ended
    // itself gets the error.
    if (got.abandoned && !ctx.Done()) continue;
    if (!got.addresses) co_return got.addresses.error();
    co_return upstreamsOf(**got.addresses);
  }
}

lib::async::Task<upstreamLookupCache::Refreshed> AUpstreams::refreshEntry(lib::async::Ctx ctx, std::string key,
                                                                           std::string host, std::string hostPort,
                                                                           std::string net) const {
  upstreamLookupCache& cache = aCache();
  upstreamLookupCache::Refreshed out;
  // Another request may have stored an answer since GetUpstreams missed, which makes a second
  // lookup needless.
  if (upstreamLookupCache::Addresses a = cache.fresh(key)) {
    out.addresses = std::move(a);
    co_return out;
  }
  logger_.Debug("refreshing A upstreams", lib::log::String("version", net), lib::log::String("name", host),
                lib::log::String("port", hostPort));
  lib::Result<std::vector<lib::dns::IPRecord>> ips = co_await lookup_(ctx, host, lib::dns::FamilyOfNetwork(net));
  if (!ips) {
    // A failed lookup stores nothing here, so an error never replaces an earlier list in the
    // cache.
    out.abandoned = ctx.Done();
    out.addresses = ips.error();
    co_return out;
  }
  auto addresses = std::make_shared<std::vector<std::string>>();
  addresses->reserve(ips->size());
  for (const lib::dns::IPRecord& rec : *ips) {
    const std::string ip = rec.ip.String();
    logger_.Debug("discovered A record", lib::log::String("ip", ip));
    addresses->push_back(lib::net::JoinHostPort(ip, hostPort));
  }
  // The list becomes read-only here, since the cache entry and the result share it.
  upstreamLookupCache::Addresses stored = std::move(addresses);
  // The age counts from after the lookup, so a slow answer does not shorten its own refresh
  // interval. A successful lookup with no records is stored too, as an empty list.
  cache.store(key, upstreamLookupCache::Entry{refresh, cache.now(), stored}, true);
  out.addresses = std::move(stored);
  co_return out;
}

lib::Error AUpstreams::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // "a"
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.ArgErr();
  if (!args.empty()) name = args[0];
  if (args.size() > 1) port = args[1];
  // Refuses a value for a field that is already filled, whether by an earlier option or by the
  // arguments on the first line: "a example.com" followed by a name option in the block is an
  // error.
  auto once = [&](std::string& field, std::string_view what) -> lib::Error {
    if (!d.NextArg()) return d.ArgErr();
    if (!field.empty()) return d.Errf("a %s has already been specified", what);
    field = d.Val();
    return {};
  };
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    lib::Error err;
    if (sub == "name" || sub == "port") {
      err = once(sub == "name" ? name : port, sub);
    } else if (sub == "refresh") {
      err = d.NextDurationArg(refresh, "parsing refresh interval duration: %v");
    } else if (sub == "resolvers") {
      err = readResolvers(d, resolver);
    } else if (sub == "dial_timeout") {
      err = d.NextDurationArg(dial_timeout, "bad timeout value '%s': %v");
    } else if (sub == "dial_fallback_delay") {
      err = d.NextDurationArg(dial_fallback_delay, "bad delay value '%s': %v");
    } else if (sub == "versions") {
      std::vector<std::string> v = d.RemainingArgs();
      if (v.empty()) return d.Err("must specify at least one version");
      // Only named versions are set, and repeated lines add up: ipv4 on one line and ipv6 on
      // another ask for both.
      if (!versions) versions.emplace();
      for (const std::string& each : v) {
        if (each == "ipv4") {
          versions->ipv4 = true;
        } else if (each == "ipv6") {
          versions->ipv6 = true;
        } else {
          return d.Errf("unsupported version: '%s'", each);
        }
      }
    } else {
      return d.Errf("unrecognized a option '%s'", sub);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy
