// Dynamic upstream sources "http.reverse_proxy.upstreams.srv", ".a" and
// ".multi": the handler asks one for its upstreams on every attempt. The DNS
// sources answer from process-wide caches (upstreams_dynamic_cache.h) and
// look names up again once an entry is older than its refresh interval.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/dns/resolver.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/reverseproxy/upstreams_dynamic_cache.h"

namespace ferni::fernihttp::reverseproxy {

// Upstreams of SRV records: "_service._proto.name", or name itself.
class SRVUpstreams final : public Module,
                           public Provisioner,
                           public CachingUpstreamSource,
                           public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string service;                     // "service"
  std::string proto;                       // "proto"
  std::string name;                        // "name"
  lib::Duration refresh;                   // "refresh"; zero: 1 minute
  lib::Duration grace_period;              // "grace_period"
  std::optional<UpstreamResolver> resolver;  // "resolver"
  lib::Duration dial_timeout;              // "dial_timeout"
  lib::Duration dial_fallback_delay;       // "dial_fallback_delay"
  std::string dial_network;                // "dial_network"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> GetUpstreams(lib::http::Request& r) override;
  lib::Error ResetCache(lib::http::Request& r) override { return resetCache(&r); }
  // Without a request, the whole SRV cache goes.
  lib::Error resetCache(const lib::http::Request* r);
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The lookup name with placeholders as written.
  std::string String() const;

  using LookupFunc = std::function<lib::async::Task<lib::Result<lib::dns::SRVResult>>(
      lib::async::Ctx ctx, std::string service, std::string proto, std::string name)>;
  // Replaces the DNS lookup that Provision set up.
  void setLookup(LookupFunc lookup) { lookup_ = std::move(lookup); }

 private:
  struct lookupName {
    std::string service, proto, name;
    std::string key;  // "_service._proto.name", or name
  };
  lookupName expand(const lib::http::Request* r) const;
  lib::async::Task<upstreamLookupCache::Refreshed> refreshEntry(lib::async::Ctx ctx, lookupName ln) const;

  LookupFunc lookup_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(SRVUpstreams, (service, "service", omitempty), (proto, "proto", omitempty),
                  (name, "name", omitempty), (refresh, "refresh", omitempty),
                  (grace_period, "grace_period", omitempty), (resolver, "resolver", omitempty),
                  (dial_timeout, "dial_timeout", omitempty), (dial_fallback_delay, "dial_fallback_delay", omitempty),
                  (dial_network, "dial_network", omitempty));

// Which address families the A source asks for.
struct IPVersions {
  std::optional<bool> ipv4;  // "ipv4"
  std::optional<bool> ipv6;  // "ipv6"
};
FERNI_JSON_FIELDS(IPVersions, (ipv4, "ipv4", omitempty), (ipv6, "ipv6", omitempty));

// Upstreams of a name's A and AAAA records, each with the same port.
class AUpstreams final : public Module,
                         public Provisioner,
                         public UpstreamSource,
                         public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string name;                          // "name"
  std::string port;                          // "port"; empty: "80"
  lib::Duration refresh;                     // "refresh"; zero: 1 minute
  std::optional<UpstreamResolver> resolver;  // "resolver"
  lib::Duration dial_timeout;                // "dial_timeout"
  lib::Duration dial_fallback_delay;         // "dial_fallback_delay"
  std::optional<IPVersions> versions;        // "versions"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> GetUpstreams(lib::http::Request& r) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // name:port with placeholders as written.
  std::string String() const;
  // "ip", "ip4" or "ip6" by versions.
  std::string network() const;

  using LookupFunc = std::function<lib::async::Task<lib::Result<std::vector<lib::dns::IPRecord>>>(
      lib::async::Ctx ctx, std::string name, lib::dns::IPFamily family)>;
  void setLookup(LookupFunc lookup) { lookup_ = std::move(lookup); }

 private:
  lib::async::Task<upstreamLookupCache::Refreshed> refreshEntry(lib::async::Ctx ctx, std::string key, std::string name,
                                           std::string port, std::string network) const;

  LookupFunc lookup_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(AUpstreams, (name, "name", omitempty), (port, "port", omitempty), (refresh, "refresh", omitempty),
                  (resolver, "resolver", omitempty), (dial_timeout, "dial_timeout", omitempty),
                  (dial_fallback_delay, "dial_fallback_delay", omitempty), (versions, "versions", omitempty));

// The upstreams of several sources, one after the other.
class MultiUpstreams final : public Module,
                             public Provisioner,
                             public UpstreamSource,
                             public ferniconfig::voviridod::Unmarshaler {
 public:
  std::vector<lib::json::RawJSON> sources;  // "sources", each named by "source"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> GetUpstreams(lib::http::Request& r) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The loaded sources, for tests that stand their own in.
  void setSources(std::vector<std::shared_ptr<Module>> modules);

 private:
  std::vector<std::shared_ptr<Module>> modules_;
  std::vector<UpstreamSource*> sources_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(MultiUpstreams, (sources, "sources", omitempty, module("http.reverse_proxy.upstreams", "source")));

}  // namespace ferni::fernihttp::reverseproxy
