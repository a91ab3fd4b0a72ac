// The SRV upstream source and what it shares with the A source: the
// resolver each uses and the building of upstreams from cached addresses.
#include "modules/fernihttp/reverseproxy/upstreams_dynamic_internal.h"

#include "lib/base/format.h"
#include "lib/dns/system.h"
#include "lib/log/field.h"
#include "lib/net/host_port.h"
#include "modules/fernihttp/reverseproxy/upstreams_dynamic_cache.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::reverseproxy {

// Turns SRV names into upstreams and keeps the addresses in the process-wide cache under the
// expanded name. GetUpstreams answers from a fresh entry, and otherwise has refreshEntry run
// through the cache, which shares one run among the requests waiting for the same key.
// refreshEntry looks the name up and stores the dial addresses, or falls back on older ones when a
// grace period is set. Provision has to come first, since it sets the lookup function and the
// default refresh.
FERNI_REGISTER_MODULE(SRVUpstreams);

namespace {

// Free coroutines: the resolver lives in the frame for the whole lookup.
lib::async::Task<lib::Result<lib::dns::SRVResult>> lookupSRVVia(std::shared_ptr<const lib::dns::Resolver> r,
                                                                lib::async::Ctx ctx, std::string service,
                                                                std::string proto, std::string name) {
  co_return co_await r->LookupSRV(std::move(ctx), std::move(service), std::move(proto), std::move(name));
}

}  // namespace

lib::Result<std::shared_ptr<const lib::dns::Resolver>> dynamicResolver(
    const std::optional<UpstreamResolver>& configured, lib::Duration dialTimeout, lib::Duration fallbackDelay) {
  if (configured) {
    // Works on a copy because ParseAddresses changes the object, while the configured one is const
    // here.
    UpstreamResolver r = *configured;
    if (lib::Error err = r.ParseAddresses()) return err;
    return std::shared_ptr<const lib::dns::Resolver>(r.NewResolver(dialTimeout, fallbackDelay));
  }
  // With the system's servers, dialTimeout and fallbackDelay are not used; they apply to
  // configured resolvers only.
  lib::dns::ResolverOptions o;
  o.servers = lib::dns::SystemServers();
  return std::shared_ptr<const lib::dns::Resolver>(std::make_shared<lib::dns::Resolver>(std::move(o)));
}

std::vector<std::shared_ptr<Upstream>> upstreamsOf(const std::vector<std::string>& addresses) {
  std::vector<std::shared_ptr<Upstream>> out;
  out.reserve(addresses.size());
  for (const std::string& a : addresses) {
    auto u = std::make_shared<Upstream>();
    u->Dial = a;
    out.push_back(std::move(u));
  }
  return out;
}

ModuleInfo SRVUpstreams::FerniModule() const {
  return MakeModuleInfo<SRVUpstreams>("http.reverse_proxy.upstreams.srv");
}

lib::Error SRVUpstreams::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  // Zero stands for "not set". It could not be kept as it is, because an entry is fresh only while
  // less than refresh has passed, and with zero a stored result would be stale at once.
  if (refresh.Nanoseconds() == 0) refresh = lib::Duration(lib::kMinute);
  lib::Result<std::shared_ptr<const lib::dns::Resolver>> r =
      dynamicResolver(resolver, dial_timeout, dial_fallback_delay);
  if (!r) return r.error();
  // Holds its own share of the resolver, so the function works without the local r. Provision
  // overwrites whatever lookup_ held before.
  lookup_ = [r = *r](lib::async::Ctx c, std::string service, std::string proto, std::string name) {
    return lookupSRVVia(r, std::move(c), std::move(service), std::move(proto), std::move(name));
  };
  return {};
}

std::string SRVUpstreams::String() const {
  if (service.empty() && proto.empty()) return name;
  return lib::Sprintf("_%s._%s.%s", service, proto, name);
}

// Fills in the request's placeholders and builds the cache key from the result. With service http,
// proto tcp, name {tenant}.svc and a tenant of blue, the key is _http._tcp.blue.svc, so each
// tenant has its own entry. Without a request the placeholders stay as written.
SRVUpstreams::lookupName SRVUpstreams::expand(const lib::http::Request* r) const {
  const Replacer* repl = r != nullptr ? GetReplacer(*r) : nullptr;
  auto replaced = [&](const std::string& s) { return repl != nullptr ? repl->ReplaceAll(s, "") : s; };
  lookupName out;
  out.name = replaced(name);
  // Looks at the configured fields, not the replaced ones, so the form of the key does not depend
  // on the request.
  if (service.empty() && proto.empty()) {
    out.key = out.name;
    return out;
  }
  out.service = replaced(service);
  out.proto = replaced(proto);
  out.key = lib::Sprintf("_%s._%s.%s", out.service, out.proto, out.name);
  return out;
}

lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> SRVUpstreams::GetUpstreams(
    lib::http::Request& r) {
  const lookupName ln = expand(&r);
  upstreamLookupCache& cache = srvCache();
  if (upstreamLookupCache::Addresses a = cache.fresh(ln.key)) co_return upstreamsOf(*a);
  const lib::async::Ctx ctx = r.Context();
  for (;;) {
    upstreamLookupCache::Refreshed got =
        co_await cache.refresh(ln.key, [this, &ctx, &ln]() -> lib::async::Task<upstreamLookupCache::Refreshed> {
          co_return co_await refreshEntry(ctx, ln);
        });
    // The request that ran the lookup went away meanwhile: ask again
    // unless this one has gone too.
    if (got.abandoned && !ctx.Done()) continue;
    // Also reached when the lookup was abandoned and this request has ended too; the result then
    // carries the error of that lookup.
    if (!got.addresses) co_return got.addresses.error();
    // The pointer is never null here, as refreshEntry puts a list, possibly an empty one, into
    // every result that is not an error.
    co_return upstreamsOf(**got.addresses);
  }
}

lib::async::Task<upstreamLookupCache::Refreshed> SRVUpstreams::refreshEntry(lib::async::Ctx ctx, lookupName ln) const {
  upstreamLookupCache& cache = srvCache();
  upstreamLookupCache::Refreshed out;
  // Another request may have refreshed it just before this one got here.
  if (upstreamLookupCache::Addresses a = cache.fresh(ln.key)) {
    out.addresses = std::move(a);
    co_return out;
  }
  logger_.Debug("refreshing SRV upstreams", lib::log::String("service", ln.service),
                lib::log::String("proto", ln.proto), lib::log::String("name", ln.name));
  lib::Result<lib::dns::SRVResult> res = co_await lookup_(ctx, ln.service, ln.proto, ln.name);
  if (!res) {
    // Comes before the grace period is considered. A request that ends early says nothing about
    // the name, and must not cause old addresses to be stored as if DNS had failed.
    if (ctx.Done()) {
      out.addresses = res.error();
      out.abandoned = true;
      co_return out;
    }
    // Without a grace period the error goes to the callers and the cache is left alone.
    if (grace_period.Nanoseconds() <= 0) {
      out.addresses = res.error();
      co_return out;
    }
    logger_.Error("SRV lookup failed; using previously cached", lib::log::Err(res.error()));
    // get returns the entry even when it is stale, which is what is wanted here. The entry keeps
    // the refresh it was stored with.
    upstreamLookupCache::Entry e =
        cache.get(ln.key).value_or(upstreamLookupCache::Entry{lib::Duration(), {}, nullptr});
    // A name that never resolved gives an empty list instead of an error, and that list is cached
    // as well.
    if (!e.addresses) e.addresses = std::make_shared<const std::vector<std::string>>();
    // Sets freshness ahead so that the entry expires when the grace period does. With a grace
    // period of 60s and a refresh of 10s it lies 50s ahead, and the entry's own 10s make up the
    // rest. An entry newly made above has a refresh of zero and so lasts only the 50s.
    e.freshness = cache.now() + grace_period.ToChrono() - refresh.ToChrono();
    cache.store(ln.key, e, false);
    out.addresses = e.addresses;
    co_return out;
  }
  if (res->filtered) logger_.Warn("SRV records filtered", lib::log::Err(res->filtered));

  auto addresses = std::make_shared<std::vector<std::string>>();
  addresses->reserve(res->records.size());
  for (const lib::dns::SRVRecord& rec : res->records) {
    logger_.Debug("discovered SRV record", lib::log::String("target", rec.target), lib::log::Uint("port", rec.port),
                  lib::log::Uint("priority", rec.priority), lib::log::Uint("weight", rec.weight));
    // JoinHostPort puts brackets around IPv6 hosts, so 2001:db8::1 with port 443 becomes
    // [2001:db8::1]:443. A dial_network of tcp then makes it tcp/[2001:db8::1]:443.
    std::string addr = lib::net::JoinHostPort(rec.target, std::to_string(rec.port));
    if (!dial_network.empty()) addr = dial_network + "/" + addr;
    addresses->push_back(std::move(addr));
  }
  // From here on the list is const, because the cache and all the waiting callers share it.
  upstreamLookupCache::Addresses stored = std::move(addresses);
  // The time is taken after the lookup, so a slow answer does not use up part of its own refresh
  // interval.
  cache.store(ln.key, upstreamLookupCache::Entry{refresh, cache.now(), stored}, true);
  out.addresses = std::move(stored);
  co_return out;
}

// Without a request this empties the cache for every SRV source in the process, not just this one.
// With a request it drops the one key that GetUpstreams would use for it.
lib::Error SRVUpstreams::resetCache(const lib::http::Request* r) {
  if (r == nullptr) {
    srvCache().clear();
    return {};
  }
  srvCache().erase(expand(r).key);
  return {};
}

lib::Error SRVUpstreams::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // "srv"
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 1) return d.ArgErr();
  if (!args.empty()) name = args[0];
  // An empty field counts as not yet given, so "srv one" followed by "name two" is refused in the
  // same way as two name lines. A missing argument is reported before a repeated option.
  auto once = [&](std::string& field, std::string_view what) -> lib::Error {
    if (!d.NextArg()) return d.ArgErr();
    if (!field.empty()) return d.Errf("srv %s has already been specified", what);
    field = d.Val();
    return {};
  };
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    lib::Error err;
    if (sub == "name" || sub == "proto" || sub == "service") {
      // The option's own word is passed on for the message, which gives "srv proto has already
      // been specified".
      err = once(sub == "name" ? name : sub == "proto" ? proto : service, sub);
    } else if (sub == "refresh") {
      err = d.NextDurationArg(refresh, "parsing refresh interval duration: %v");
    } else if (sub == "resolvers") {
      err = readResolvers(d, resolver);
    } else if (sub == "dial_timeout") {
      err = d.NextDurationArg(dial_timeout, "bad timeout value '%s': %v");
    } else if (sub == "dial_fallback_delay") {
      err = d.NextDurationArg(dial_fallback_delay, "bad delay value '%s': %v");
    } else if (sub == "grace_period") {
      err = d.NextDurationArg(grace_period, "bad grace period value '%s': %v");
    } else {
      return d.Errf("unrecognized srv option '%s'", sub);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy
