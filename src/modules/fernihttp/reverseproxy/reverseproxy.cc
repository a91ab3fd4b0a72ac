// The handler's module skeleton: provisioning and clean-up.
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

#include "lib/base/format.h"
#include "modules/fernihttp/matchers/expression.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"

namespace ferni::fernihttp::reverseproxy {

// Readies a configured reverse proxy handler for requests and later releases what it holds.
// Provision loads the configured modules, fills in a transport and a selection policy where none
// was given, then prepares the upstreams, the health checks and the response handlers. A loaded
// module is kept twice: a shared pointer owns it, and a raw interface pointer from a dynamic_cast
// is what gets called. The order matters, since upstreams copy the circuit breaker pointer and
// retry sets are indexed only once loaded. Cleanup closes upgraded connections first, and releases
// hosts only if Provision got as far as setting provisioned_.
FERNI_REGISTER_MODULE(Handler);

ModuleInfo Handler::FerniModule() const { return MakeModuleInfo<Handler>("http.handlers.reverse_proxy"); }

lib::Error Handler::Provision(Context& c) {
  ctx = c;
  logger = c.Logger(this);
  connections = std::make_shared<connectionRegistry>(logger);

  // Looks at the configured sizes only; the transport's own defaults are filled in further down.
  if (RequestBuffers == -1 || ResponseBuffers == -1) {
    logger.Warn(
        "UNLIMITED BUFFERING: buffering is enabled without any cap on buffer size, which can result in OOM crashes");
  }

  if (!TransportRaw.empty()) {
    lib::Result<LoadedModules> loaded = c.LoadModule(*this, &Handler::TransportRaw);
    if (!loaded) return lib::Errorf("loading transport: %v", loaded.error());
    transportModule = loaded->one;
    Transport = dynamic_cast<RoundTripper*>(transportModule.get());
    if (Transport == nullptr) return lib::Errorf("loading transport: module is not a round tripper");
    if (auto* bt = dynamic_cast<BufferedTransport*>(transportModule.get())) {
      auto [reqBuf, respBuf] = bt->DefaultBufferSizes();
      // Zero counts as unset, so a configured size wins. With transport defaults of 4096 and 0, an
      // unset RequestBuffers becomes 4096 and the flag records where it came from; a configured
      // 1024 stays and the flag remains false.
      if (RequestBuffers == 0) {
        RequestBuffers = reqBuf;
        requestBuffersFromTransport = reqBuf != 0;
      }
      if (ResponseBuffers == 0) ResponseBuffers = respBuf;
    }
  }
  if (LB && !LB->SelectionPolicyRaw.empty()) {
    lib::Result<LoadedModules> loaded = c.LoadModule(*LB, &LoadBalancing::SelectionPolicyRaw);
    if (!loaded) return lib::Errorf("loading load balancing selection policy: %s", loaded.error());
    LB->selectionModule = loaded->one;
    LB->SelectionPolicy = dynamic_cast<Selector*>(LB->selectionModule.get());
    if (LB->SelectionPolicy == nullptr) {
      return lib::Errorf("loading load balancing selection policy: %s is not a selection policy",
                         GetModuleID(LB->selectionModule.get()));
    }
  }
  if (!CBRaw.empty()) {
    lib::Result<LoadedModules> loaded = c.LoadModule(*this, &Handler::CBRaw);
    if (!loaded) return lib::Errorf("loading circuit breaker: %s", loaded.error());
    cbModule = loaded->one;
    CB = dynamic_cast<CircuitBreaker*>(cbModule.get());
  }
  if (!DynamicUpstreamsRaw.empty()) {
    lib::Result<LoadedModules> loaded = c.LoadModule(*this, &Handler::DynamicUpstreamsRaw);
    if (!loaded) return lib::Errorf("loading upstream source module: %v", loaded.error());
    dynamicModule = loaded->one;
    DynamicUpstreams = dynamic_cast<UpstreamSource*>(dynamicModule.get());
  }

  // Emptied first, so that provisioning again does not append the same ranges twice.
  trustedProxies.clear();
  for (const std::string& entry : TrustedProxies) {
    if (entry.find('/') == std::string::npos) {
      std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(entry);
      if (!ip) return lib::Errorf("invalid IP address: '%s': %v", entry, lib::Error("ParseAddr(\"" + entry + "\"): unable to parse IP"));
      trustedProxies.emplace_back(*ip, ip->BitLen());
    } else {
      lib::Result<lib::net::IPPrefix> prefix = lib::net::IPPrefix::Parse(entry);
      if (!prefix) return lib::Errorf("parsing CIDR expression: '%s': %v", entry, prefix.error());
      trustedProxies.push_back(*prefix);
    }
  }

  if (Headers) {
    // The response operations are provisioned only if the request ones succeeded, so the first
    // error is the one reported.
    lib::Error err;
    if (Headers->request) err = Headers->request->Provision(c);
    if (!err && Headers->response) err = Headers->response->Provision(c);
    if (err) return lib::Errorf("provisioning embedded headers handler: %v", err);
  }
  if (Rewrite) {
    if (lib::Error err = Rewrite->Provision(c)) return lib::Errorf("provisioning rewrite: %v", err);
  }

  if (Transport == nullptr) {
    auto t = std::make_shared<HTTPTransport>();
    if (lib::Error err = t->Provision(c)) return lib::Errorf("provisioning default transport: %v", err);
    transportModule = t;
    Transport = t.get();
  }
  // Asked only now, so that the default transport made just above is covered as well as a
  // configured one.
  if (auto* ht = dynamic_cast<RequestHeaderOpsTransport*>(transportModule.get())) {
    transportHeaderOps = ht->RequestHeaderOps();
    if (transportHeaderOps) {
      if (lib::Error err = transportHeaderOps->Provision(c)) {
        return lib::Errorf("provisioning transport header ops: %v", err);
      }
    }
  }

  // From here on LB always holds a value, which is why the code below uses it without a test.
  if (!LB) LB.emplace();
  if (LB->SelectionPolicy == nullptr) {
    lib::Result<std::shared_ptr<Module>> random =
        c.LoadModuleByID("http.reverse_proxy.selection_policies.random", "{}");
    if (!random) return lib::Errorf("loading load balancing selection policy: %s", random.error());
    LB->selectionModule = *random;
    LB->SelectionPolicy = dynamic_cast<Selector*>(random->get());
  }
  // A retry time without an interval would leave no pause between attempts. With a try_duration of
  // 5s, the 250ms default allows about 20 pauses.
  if (LB->TryDuration.Nanoseconds() > 0 && LB->TryInterval.Nanoseconds() == 0) {
    LB->TryInterval = lib::kMillisecond * 250;
  }
  if (!LB->RetryMatchRaw.empty()) {
    lib::Result<LoadedModules> loaded = c.LoadModule(*LB, &LoadBalancing::RetryMatchRaw);
    if (!loaded) return loaded.error();
    if (lib::Error err = LB->RetryMatch.FromInterface(*loaded)) return err;
  }
  // Holds positions in RetryMatch.sets, not copies, so the sets must not be reordered afterwards.
  // If only the last of three sets reads the status code, the list is {2}.
  responseRetrySets.clear();
  for (size_t i = 0; i < LB->RetryMatch.sets.size(); ++i) {
    if (matcherSetReferencesResponse(LB->RetryMatch.sets[i])) responseRetrySets.push_back(i);
  }

  staticCandidates_.clear();
  for (const std::shared_ptr<Upstream>& u : Upstreams) {
    provisionUpstream(*u, false);
    // A raw pointer: the entry in Upstreams owns the object and has to outlive this list.
    staticCandidates_.push_back(u.get());
  }
  // From here on Cleanup owes the host pool one release per upstream.
  provisioned_ = true;

  if (Health) {
    // The upstreams already point at this same Passive object, so they see the default although it
    // is set after them.
    if (Health->Passive && Health->Passive->MaxFails == 0) Health->Passive->MaxFails = 1;
    if (Health->Active) {
      if (lib::Error err = Health->Active->Provision(*this)) return err;
      if (Health->Active->IsEnabled()) healthChecker_.start(c.ctx());
    }
  }
  if (lib::Error err = provisionHandleResponse(c)) return err;

  std::shared_ptr<metricsUpstreamsHealthyUpdater> updater = newMetricsUpstreamsHealthyUpdater(*this, c);
  healthMetrics_.set(updater);
  updater->init(c.ctx());
  return {};
}

// Only expression matchers are examined; a set made of other kinds yields false. Apart from the
// header prefix, names must match exactly: http.reverse_proxy.status_code counts,
// http.reverse_proxy.upstream.address does not.
bool matcherSetReferencesResponse(const MatcherSet& set) {
  static constexpr std::string_view kResponsePlaceholders[] = {
      "http.reverse_proxy.status_code", "http.reverse_proxy.status_text", "http.reverse_proxy.upstream.latency",
      "http.reverse_proxy.upstream.latency_ms"};
  for (const MatcherRef& m : set.matchers) {
    const auto* expr = dynamic_cast<const matchers::MatchExpression*>(m.module.get());
    if (expr == nullptr) continue;
    for (const std::string& ph : expr->Placeholders()) {
      // An empty entry is a name computed while evaluating: it may be any.
      if (ph.empty() || ph.starts_with("http.reverse_proxy.header.")) return true;
      for (std::string_view want : kResponsePlaceholders) {
        if (ph == want) return true;
      }
    }
  }
  return false;
}

// Serves configured upstreams and, with dynamic set, those made for one request. The fixed dial
// has to be resolved before its in-flight counter is looked up, because the counter is found by
// the resolved address.
void Handler::provisionUpstream(Upstream& u, bool dynamic) {
  if (dynamic) {
    u.fillDynamicHost();
  } else {
    u.fillHost();
  }
  u.cb = CB;
  u.resolveFixedDial();
  // (Dynamic upstreams are made per request: they use the table.)
  if (!dynamic && u.fixedDial) u.fixedInFlight = inFlightCounter(u.fixedDial->Address);
  // The passive check's request count is only a fallback limit. A count of 10 turns a MaxRequests
  // of 0 into 10, but leaves a MaxRequests of 3 alone.
  if (Health && Health->Passive && Health->Passive->UnhealthyRequestCount > 0 && u.MaxRequests == 0) {
    u.MaxRequests = Health->Passive->UnhealthyRequestCount;
  }
  // Points into the handler's own Health, which therefore must stay in place while the upstream is
  // in use.
  if (Health) u.healthCheckPolicy = Health->Passive ? &*Health->Passive : nullptr;
}

lib::Error Handler::Cleanup() {
  // Upgraded connections first, while their handler is still whole.
  lib::Error err;
  // The registry is null if Provision never ran. An error here is kept and returned at the end, so
  // the remaining steps still take place.
  if (connections) err = connections->cleanupConnections(StreamCloseDelay);
  if (!provisioned_) return err;
  // Cleared before the releases, so that a second call cannot release the hosts again.
  provisioned_ = false;
  // The checker and the gauge updater are let go before the hosts are released.
  healthChecker_.reset();
  healthMetrics_.reset();
  for (const std::shared_ptr<Upstream>& u : Upstreams) {
    // One release for each listed upstream that has a host, even when two share the same Dial.
    if (u->host) hostPool().Delete(u->Dial);
  }
  // A transport loaded from the configuration is cleaned up with it; the
  // default one is this handler's own.
  if (TransportRaw.empty()) {
    if (auto* c = dynamic_cast<CleanerUpper*>(transportModule.get())) c->Cleanup();
  }
  return err;
}

}  // namespace ferni::fernihttp::reverseproxy
