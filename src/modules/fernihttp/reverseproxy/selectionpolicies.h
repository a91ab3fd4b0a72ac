// Load-balancing selection policies ("http.reverse_proxy.selection_policies.*"):
// each picks one available upstream for an attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

// A policy's counter: starts at 0 in every fresh or reset instance.
struct policyCounter {
  std::atomic<uint32_t> v{0};
  policyCounter() = default;
  // std::atomic cannot be copied, which would make the policies holding a counter uncopyable as
  // well. This copy leaves the source's count behind.
  policyCounter(const policyCounter&) {}
  policyCounter& operator=(const policyCounter&) {
    v.store(0, std::memory_order_relaxed);
    return *this;
  }
  // fetch_add returns the old value, so the first call gives 1; after 4294967295 the result wraps
  // to 0. Relaxed order is enough, because callers need distinct numbers and no other data is
  // published through the counter.
  uint32_t next() { return v.fetch_add(1, std::memory_order_relaxed) + 1; }
};

// The common routines, exposed for tests.
Upstream* selectRandomHost(const UpstreamPool& pool);
// Unlike the pool routines, this does not check availability; the caller passes upstreams it has
// already filtered.
Upstream* leastRequests(const std::vector<Upstream*>& upstreams);
// Null when no upstream in the pool is available. The same key and the same available upstreams
// give the same answer, whichever instance asks.
Upstream* hostByHashing(const UpstreamPool& pool, std::string_view key);
uint64_t hashKey(std::string_view s);
lib::Result<std::string> hashCookie(std::string_view secret, std::string_view data);
// Reads a fallback policy from its name on: the policy's JSON with "policy".
lib::Result<lib::json::RawJSON> loadFallbackPolicy(ferniconfig::voviridod::Dispenser& d);

// A policy that takes no argument in the Voviridod.
class simplePolicy : public Module, public Selector, public ferniconfig::voviridod::Unmarshaler {
 public:
  // Shared by the policies without settings, so a stray argument after the name is an error for
  // all of them.
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

class RandomSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(RandomSelection);

// Weighs every available upstream, whereas RandomChoiceSelection compares only a sample.
class LeastConnSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(LeastConnSelection);

class RoundRobinSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;

 private:
  // Shared by all requests that use this instance, hence atomic; a copied policy starts its own
  // rotation.
  policyCounter robin_;
};
FERNI_JSON_FIELDS(RoundRobinSelection);

class FirstSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(FirstSelection);

// Uses the address of the direct peer, so clients behind one proxy land on the same upstream.
class IPHashSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(IPHashSelection);

class ClientIPHashSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(ClientIPHashSelection);

// Sends equal request URIs, query included, to the same upstream, which suits upstreams that cache
// by URI.
class URIHashSelection final : public simplePolicy {
 public:
  ModuleInfo FerniModule() const override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(URIHashSelection);

// Needs Provision before Validate and Select, since both depend on the total weight derived there.
class WeightedRoundRobinSelection final : public Module,
                                          public Selector,
                                          public Provisioner,
                                          public Validator,
                                          public ferniconfig::voviridod::Unmarshaler {
 public:
  // Entry i belongs to the upstream at pool position i, so reordering the upstreams changes who
  // gets which share. Upstreams beyond the last entry get no turns.
  std::vector<int> Weights;  // "weights"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;

 private:
  policyCounter index_;
  // The length of one full rotation in requests. It stays 64-bit so that adding many int weights
  // does not overflow.
  int64_t totalWeight_ = 0;
  // The weights above zero in their original order. Slots in this list are mapped to candidates,
  // which skip zero weights as well, so the two line up while everything is available.
  std::vector<int> positive_;
};
FERNI_JSON_FIELDS(WeightedRoundRobinSelection, (Weights, "weights", omitempty));

class RandomChoiceSelection final : public Module,
                                    public Selector,
                                    public Provisioner,
                                    public Validator,
                                    public ferniconfig::voviridod::Unmarshaler {
 public:
  // The sample size; 0 means unset and becomes 2 in Provision, while 1 and negative numbers are
  // refused by Validate.
  int Choose = 0;  // "choose"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(RandomChoiceSelection, (Choose, "choose", omitempty));

// The policies that hash a key from the request, and fall back when the
// request has none.
class withFallback : public Module, public Selector, public Provisioner, public ferniconfig::voviridod::Unmarshaler {
 public:
  // Empty until the Voviridod or JSON sets it, and readFallback relies on that to detect a second
  // "fallback" line. Provisioning fills in the random policy if it is still empty.
  lib::json::RawJSON FallbackRaw;  // "fallback"

 protected:
  lib::Error provisionFallback(Context& ctx);
  // Reads the block: "fallback <policy ...>" (and, for cookies, max_age).
  lib::Error readFallback(ferniconfig::voviridod::Dispenser& d);
  // Gives null before provisionFallback has succeeded. The response writer is passed on because a
  // nested policy may set headers too.
  Upstream* fallback(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) {
    return fallback_ ? fallback_->Select(pool, r, w) : nullptr;
  }

 private:
  // Owns the nested policy; fallback_ points into the same object and must not outlive it.
  std::shared_ptr<Module> fallbackModule_;
  Selector* fallback_ = nullptr;
};

class QueryHashSelection final : public withFallback {
 public:
  // Required: an empty name is refused in Provision, which also covers configs that did not come
  // through the Voviridod.
  std::string Key;  // "key"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
// The "policy" member inside "fallback" names the module to load, the same key that
// loadFallbackPolicy writes and provisionFallback reads.
FERNI_JSON_FIELDS(QueryHashSelection, (Key, "key", omitempty),
                  (FallbackRaw, "fallback", omitempty, module("http.reverse_proxy.selection_policies", "policy")));

class HeaderHashSelection final : public withFallback {
 public:
  // The header's name. Only its first value is hashed, while the query policy joins all values.
  std::string Field;  // "field"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(HeaderHashSelection, (Field, "field", omitempty),
                  (FallbackRaw, "fallback", omitempty, module("http.reverse_proxy.selection_policies", "policy")));

class CookieHashSelection final : public withFallback {
 public:
  // Becomes "lb" in Provision when left empty.
  std::string Name;      // "name"
  // The HMAC key for the cookie value. Changing it makes cookies already handed out stop matching,
  // so those clients are assigned again through the fallback.
  std::string Secret;    // "secret"
  // Zero leaves Max-Age off the cookie.
  lib::Duration MaxAge;  // "max_age"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) override;
};
FERNI_JSON_FIELDS(CookieHashSelection, (Name, "name", omitempty), (Secret, "secret", omitempty),
                  (MaxAge, "max_age", omitempty),
                  (FallbackRaw, "fallback", omitempty, module("http.reverse_proxy.selection_policies", "policy")));

}  // namespace ferni::fernihttp::reverseproxy
