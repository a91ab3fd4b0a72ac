/*
 * Chooses one upstream from a pool for a request: by chance, by turn, by load, by pool order or by
 * hashing part of the request. Settings come from the Voviridod or from JSON; policies with
 * Provision and Validate steps need them run in that order before Select, which returns null when
 * it finds no upstream to offer. The query, header and cookie policies pass the request to a
 * nested fallback policy when their own value decides nothing. That fallback stays raw JSON until
 * provisioning loads it. Between Select calls, the state that moves on is the counter in each
 * round-robin policy.
 */
#include "modules/fernihttp/reverseproxy/selectionpolicies.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/random.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/net/host_port.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

// The trailing dot matters, because a policy's short name is appended directly to form its module
// ID.
constexpr std::string_view kPolicyNS = "http.reverse_proxy.selection_policies.";

std::string hostOnly(std::string_view addr) {
  lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(addr);
  return hp ? hp->host : std::string(addr);
}

// The first cookie named exactly name in the request's Cookie fields.
std::optional<std::string_view> requestCookie(const lib::http::Request& r, std::string_view name) {
  for (std::string_view line : r.header.Values("Cookie")) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = lib::TrimSpace(line.substr(0, semi));
      // Without a semicolon this is the last pair, so the rest becomes empty and the inner loop
      // ends after it.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (lib::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = lib::TrimSpace(part.substr(eq + 1));
      // Quotes are removed only as a pair, so "abc" in quotes yields abc while a lone quote stays
      // part of the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

// The length check must come first, since CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Builds the full module ID from the short name, lets that module parse its own tokens, then
// confirms that the result can act as a Selector. The ID is written to the out parameter before
// parsing, so it is set even on failure.
lib::Result<std::shared_ptr<Module>> unmarshalPolicy(ferniconfig::voviridod::Dispenser& d, std::string_view name,
                                                     std::string& id) {
  id = std::string(kPolicyNS) + std::string(name);
  lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, id);
  if (!mod) return mod.error();
  if (dynamic_cast<Selector*>(mod->get()) == nullptr) {
    return lib::Errorf("module %s (%s) is not a reverseproxy.Selector", id, lib::DemangledTypeName(typeid(**mod)));
  }
  return mod;
}

}  // namespace

FERNI_REGISTER_MODULE(RandomSelection);
FERNI_REGISTER_MODULE(WeightedRoundRobinSelection);
FERNI_REGISTER_MODULE(RandomChoiceSelection);
FERNI_REGISTER_MODULE(LeastConnSelection);
FERNI_REGISTER_MODULE(RoundRobinSelection);
FERNI_REGISTER_MODULE(FirstSelection);
FERNI_REGISTER_MODULE(IPHashSelection);
FERNI_REGISTER_MODULE(ClientIPHashSelection);
FERNI_REGISTER_MODULE(URIHashSelection);
FERNI_REGISTER_MODULE(QueryHashSelection);
FERNI_REGISTER_MODULE(HeaderHashSelection);
FERNI_REGISTER_MODULE(CookieHashSelection);

// The namespace is spelled out here because adjacent string literals join at compile time, which
// the kPolicyNS variable cannot do. The two must stay equal, or fallback lookups would use IDs
// under which no policy is registered.
#define FERNI_POLICY_INFO(Type, name) \
  ModuleInfo Type::FerniModule() const { return MakeModuleInfo<Type>("http.reverse_proxy.selection_policies." name); }
FERNI_POLICY_INFO(RandomSelection, "random")
FERNI_POLICY_INFO(WeightedRoundRobinSelection, "weighted_round_robin")
FERNI_POLICY_INFO(RandomChoiceSelection, "random_choose")
FERNI_POLICY_INFO(LeastConnSelection, "least_conn")
FERNI_POLICY_INFO(RoundRobinSelection, "round_robin")
FERNI_POLICY_INFO(FirstSelection, "first")
FERNI_POLICY_INFO(IPHashSelection, "ip_hash")
FERNI_POLICY_INFO(ClientIPHashSelection, "client_ip_hash")
FERNI_POLICY_INFO(URIHashSelection, "uri_hash")
FERNI_POLICY_INFO(QueryHashSelection, "query")
FERNI_POLICY_INFO(HeaderHashSelection, "header")
FERNI_POLICY_INFO(CookieHashSelection, "cookie")
#undef FERNI_POLICY_INFO

// ---- common routines ----

Upstream* selectRandomHost(const UpstreamPool& pool) {
  Upstream* pick = nullptr;
  uint64_t n = 0;
  for (Upstream* u : pool) {
    if (!u->Available()) continue;
    ++n;
    // Single-item reservoir sampling: the nth available upstream replaces the pick with chance
    // 1/n. With three available, the first is kept with chance 1 × 1/2 × 2/3 = 1/3, the same as
    // the others, and no list is built.
    if (lib::FastRandN(n) == 0) pick = u;
  }
  return pick;
}

// Returns the upstream with the fewest requests, breaking ties at random. Null entries are
// skipped, and null comes back when nothing else is left.
Upstream* leastRequests(const std::vector<Upstream*>& upstreams) {
  if (upstreams.empty()) return nullptr;
  std::vector<Upstream*> best;
  int64_t lowest = 0;
  for (Upstream* u : upstreams) {
    if (u == nullptr) continue;
    const int64_t n = u->NumRequests();
    // No count can be lower than zero, so the scan stops here; among several idle upstreams the
    // earliest in the vector wins.
    if (n == 0) return u;
    if (best.empty() || n < lowest) {
      // A new minimum discards the ties gathered so far. Counts 4, 2, 2 leave the second and third
      // upstream in the list.
      best.assign(1, u);
      lowest = n;
    } else if (n == lowest) {
      best.push_back(u);
    }
  }
  if (best.empty()) return nullptr;
  if (best.size() == 1) return best[0];
  return best[lib::FastRandN(best.size())];
}

uint64_t hashKey(std::string_view s) { return lib::XXHash64(s, 0); }

// Rendezvous hashing: every available upstream gets a score from its dial text and the key, and
// the highest score wins. Pool order matters only for equal scores. When an upstream drops out,
// only the keys it was winning move elsewhere; the rest keep their upstream.
Upstream* hostByHashing(const UpstreamPool& pool, std::string_view key) {
  Upstream* pick = nullptr;
  uint64_t highest = 0;
  lib::XXHash64Stream hasher;
  for (Upstream* u : pool) {
    if (!u->Available()) continue;
    // The hash of the dial text followed by the key, without joining them.
    hasher.Reset(0);
    hasher.Update(u->Dial);
    hasher.Update(key);
    const uint64_t h = hasher.Sum64();
    if (h > highest) {
      highest = h;
      pick = u;
    }
  }
  return pick;
}

// Returns the HMAC-SHA256 of data under secret as 64 lowercase hex digits, which need no quoting
// in a cookie value.
lib::Result<std::string> hashCookie(std::string_view secret, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may carry a null data pointer, so a real address is passed together with the
  // zero length.
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), digest, &len) == nullptr) {
    return lib::Error("computing cookie digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xa7 gives 10 and 7, written "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Expects the dispenser to stand on the policy name. The parsed module is turned back into JSON,
// so a fallback from the Voviridod takes the same form as one from a JSON config.
lib::Result<lib::json::RawJSON> loadFallbackPolicy(ferniconfig::voviridod::Dispenser& d) {
  const std::string name = d.Val();
  std::string id;
  lib::Result<std::shared_ptr<Module>> mod = unmarshalPolicy(d, name, id);
  if (!mod) return mod.error();
  lib::Result<std::string> json = MarshalModule(**mod);
  if (!json) return json.error();
  // {"policy":"name", ...members}
  std::string out = "{\"policy\":" + lib::Sprintf("%q", name);
  // Strips the outer braces and splices the members in after "policy": {"field":"X-Id"} for header
  // becomes {"policy":"header","field":"X-Id"}. An empty object has size 2 and adds nothing, which
  // avoids a trailing comma.
  if (json->size() > 2) out += "," + json->substr(1, json->size() - 2);
  out += "}";
  return lib::json::RawJSON(std::move(out));
}

// ---- policies ----

lib::Error simplePolicy::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the policy name
  if (d.NextArg()) return d.ArgErr();
  return {};
}

Upstream* RandomSelection::Select(const UpstreamPool& pool, lib::http::Request&, lib::http::ResponseWriter&) {
  return selectRandomHost(pool);
}

// Finds the lowest request count in one pass and picks evenly among ties without storing them. For
// counts 3, 1, 1 the second upstream becomes the pick, then the third replaces it with chance 1/2.
Upstream* LeastConnSelection::Select(const UpstreamPool& pool, lib::http::Request&, lib::http::ResponseWriter&) {
  Upstream* pick = nullptr;
  int64_t lowest = 0;
  uint64_t ties = 0;
  for (Upstream* u : pool) {
    if (!u->Available()) continue;
    const int64_t n = u->NumRequests();
    if (pick == nullptr || n < lowest) {
      lowest = n;
      // Ties counted for the old minimum must not dilute the odds at the new one.
      ties = 0;
      pick = u;
    } else if (n == lowest) {
      ++ties;
      if (lib::FastRandN(ties + 1) == 0) pick = u;
    }
  }
  return pick;
}

// Tries at most as many counter values as there are upstreams. The counter's first value is 1, so
// a fresh policy with three upstreams starts at pool[1]. Skipped upstreams use up counter values
// too.
Upstream* RoundRobinSelection::Select(const UpstreamPool& pool, lib::http::Request&, lib::http::ResponseWriter&) {
  const uint32_t n = static_cast<uint32_t>(pool.size());
  if (n == 0) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = robin_.next();
    Upstream* u = pool[r % n];
    if (u->Available()) return u;
  }
  return nullptr;
}

// Pool order is the preference order: a later upstream is chosen only while those before it are
// unavailable.
Upstream* FirstSelection::Select(const UpstreamPool& pool, lib::http::Request&, lib::http::ResponseWriter&) {
  for (Upstream* u : pool) {
    if (u->Available()) return u;
  }
  return nullptr;
}

Upstream* IPHashSelection::Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter&) {
  return hostByHashing(pool, hostOnly(r.remote_addr));
}

// Hashes the "client_ip" request variable rather than the connection's address. If it is not set,
// the key is empty and the dial text alone decides the scores.
Upstream* ClientIPHashSelection::Select(const UpstreamPool& pool, lib::http::Request& r,
                                        lib::http::ResponseWriter&) {
  std::string clientIP;
  if (const PlaceholderValue* v = GetVar(r, "client_ip")) clientIP = v->String();
  return hostByHashing(pool, hostOnly(clientIP));
}

Upstream* URIHashSelection::Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter&) {
  // The request target as received is preferred; the parsed URL supplies it when that is empty.
  const std::string uri = r.request_uri.empty() ? r.url.RequestURI() : r.request_uri;
  return hostByHashing(pool, uri);
}

// weighted_round_robin

lib::Error WeightedRoundRobinSelection::Provision(Context&) {
  // Both derived fields are reset first, so provisioning again does not add to the old totals.
  totalWeight_ = 0;
  positive_.clear();
  for (int w : Weights) {
    totalWeight_ += w;
    if (w > 0) positive_.push_back(w);
  }
  return {};
}

// Relies on the total computed by Provision. Having no weights, or only zeros, gives a total of 0
// and fails.
lib::Error WeightedRoundRobinSelection::Validate() {
  if (totalWeight_ <= 0) return lib::Error("weighted_round_robin requires at least one upstream with a positive weight");
  // The total alone would let 5 and -1 through, as they add up to 4, so each weight is checked
  // too.
  for (int w : Weights) {
    if (w < 0) return lib::Error("weight of an upstream cannot be negative");
  }
  return {};
}

lib::Error WeightedRoundRobinSelection::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  for (const std::string& a : args) {
    // Parsing to 32 bits keeps the later cast to int from changing the value.
    lib::Result<int64_t> w = lib::ParseInt(a, 10, 32);
    if (!w) return d.Errf("invalid weight value '%s': %v", a, w.error());
    if (*w < 0) return d.Errf("invalid weight value '%s': weight should be non-negative", a);
    Weights.push_back(static_cast<int>(*w));
  }
  return {};
}

// Maps the counter onto the weights, then onto the upstreams that are available now. With weights
// 3, 2, 1 the total is 6, and counter values 1 to 6 give slots 0, 0, 1, 1, 2, 0.
Upstream* WeightedRoundRobinSelection::Select(const UpstreamPool& pool, lib::http::Request&,
                                              lib::http::ResponseWriter&) {
  if (pool.empty()) return nullptr;
  // With fewer than two weights there is nothing to alternate, so only the first upstream is
  // considered.
  if (Weights.size() < 2) return pool[0]->Available() ? pool[0] : nullptr;
  if (totalWeight_ <= 0) return nullptr;
  const uint64_t c = index_.next();
  const int64_t current = static_cast<int64_t>(c % static_cast<uint64_t>(totalWeight_));
  size_t pickIndex = 0;
  int64_t running = 0;
  for (size_t i = 0; i < positive_.size(); ++i) {
    running += positive_[i];
    if (running > current) {
      pickIndex = i;
      break;
    }
  }
  // Candidates: available upstreams with a weight, at most |positive| of them.
  Upstream* candidates[64];
  std::vector<Upstream*> more;
  size_t count = 0;
  for (size_t i = 0; i < pool.size() && i < Weights.size() && count < positive_.size(); ++i) {
    // Weights match upstreams by position, and zero takes an upstream out of rotation.
    if (Weights[i] == 0 || !pool[i]->Available()) continue;
    if (count < 64) {
      candidates[count] = pool[i];
    } else {
      // The fixed array avoids a heap allocation for up to 64 candidates. The 65th copies them all
      // to the vector, which then holds the complete list, so the index below works on either.
      if (more.empty()) more.assign(candidates, candidates + 64);
      more.push_back(pool[i]);
    }
    ++count;
  }
  if (count == 0) return nullptr;
  // The slot may exceed the candidates when some are down. With weights 3, 2, 1 and the middle one
  // down, slot 1 is the third upstream and slot 2 wraps to the first.
  const size_t at = pickIndex % count;
  return count <= 64 ? candidates[at] : more[at];
}

// random_choose

lib::Error RandomChoiceSelection::Provision(Context&) {
  // Zero stands for "not set"; this runs before Validate, which would otherwise reject it.
  if (Choose == 0) Choose = 2;
  return {};
}

lib::Error RandomChoiceSelection::Validate() {
  if (Choose < 2) return lib::Error("choose must be at least 2");
  return {};
}

lib::Error RandomChoiceSelection::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  lib::Result<int64_t> n = lib::ParseInt(d.Val(), 10, 32);
  if (!n) return d.Errf("invalid choice value '%s': %v", d.Val(), n.error());
  Choose = static_cast<int>(*n);
  return {};
}

// Draws a random sample of up to Choose available upstreams and returns the least loaded of them,
// so request counts are compared for the sample only.
Upstream* RandomChoiceSelection::Select(const UpstreamPool& pool, lib::http::Request&, lib::http::ResponseWriter&) {
  // The clamp to 0 comes before the cast, since a negative int would turn into a huge size_t.
  const size_t k = std::min<size_t>(static_cast<size_t>(std::max(Choose, 0)), pool.size());
  if (k == 0) return nullptr;
  std::vector<Upstream*> reservoir;
  reservoir.reserve(k);
  uint64_t seen = 0;
  for (Upstream* u : pool) {
    if (!u->Available()) continue;
    if (reservoir.size() < k) {
      reservoir.push_back(u);
    } else {
      // Once the sample is full, a newcomer enters with chance k/(seen+1). With k = 2, the third
      // available upstream draws from 0 to 2 and gets in on 0 or 1, a chance of 2/3.
      const uint64_t r = lib::FastRandN(seen + 1);
      if (r < k) reservoir[r] = u;
    }
    ++seen;
  }
  return leastRequests(reservoir);
}

// policies with a fallback

lib::Error withFallback::provisionFallback(Context& ctx) {
  if (FallbackRaw.empty()) FallbackRaw = lib::json::RawJSON(R"({"policy":"random"})");
  lib::Result<std::string> name = [&]() -> lib::Result<std::string> {
    lib::Result<InlineModule> in = getModuleNameInline("policy", FallbackRaw.text());
    if (!in) return in.error();
    return in->name;
  }();
  if (!name) return lib::Errorf("loading fallback selection policy: %s", name.error());
  // The same text parsed successfully just above, which is why this result is used without a
  // check.
  lib::Result<InlineModule> in = getModuleNameInline("policy", FallbackRaw.text());
  lib::Result<std::shared_ptr<Module>> mod = ctx.LoadModuleByID(std::string(kPolicyNS) + *name, in->json);
  if (!mod) return lib::Errorf("loading fallback selection policy: %s", mod.error());
  // The shared pointer keeps the module alive for the raw Selector pointer taken from it.
  fallbackModule_ = *mod;
  fallback_ = dynamic_cast<Selector*>(mod->get());
  if (fallback_ == nullptr) return lib::Errorf("loading fallback selection policy: %s is not a selector", *name);
  return {};
}

lib::Error withFallback::readFallback(ferniconfig::voviridod::Dispenser& d) {
  if (!FallbackRaw.empty()) return d.Err("fallback selection policy already specified");
  // Moves from the word "fallback" to the policy name, where loadFallbackPolicy starts reading.
  if (!d.NextArg()) return d.ArgErr();
  lib::Result<lib::json::RawJSON> raw = loadFallbackPolicy(d);
  if (!raw) return raw.error();
  FallbackRaw = std::move(*raw);
  return {};
}

lib::Error QueryHashSelection::Provision(Context& ctx) {
  if (Key.empty()) return lib::Error("query key is required");
  return provisionFallback(ctx);
}

lib::Error QueryHashSelection::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  Key = d.Val();
  // The nesting level is taken before entering the block, so that NextBlock can tell where this
  // block ends.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "fallback") return d.Errf("unrecognized option '%s'", d.Val());
    if (lib::Error err = readFallback(d)) return err;
  }
  return {};
}

Upstream* QueryHashSelection::Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) {
  lib::http::ParsedQuery q = lib::http::ParseQuery(r.url.raw_query);
  // Repeated parameters form one key in order: ?id=1&id=2 with Key "id" hashes "1,2". A missing
  // parameter and a single empty one both give an empty key and use the fallback.
  const std::string key = lib::Join(q.values.GetAll(Key), ",");
  if (key.empty()) return fallback(pool, r, w);
  return hostByHashing(pool, key);
}

lib::Error HeaderHashSelection::Provision(Context& ctx) {
  if (Field.empty()) return lib::Error("header field is required");
  return provisionFallback(ctx);
}

lib::Error HeaderHashSelection::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  Field = d.Val();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "fallback") return d.Errf("unrecognized option '%s'", d.Val());
    if (lib::Error err = readFallback(d)) return err;
  }
  return {};
}

Upstream* HeaderHashSelection::Select(const UpstreamPool& pool, lib::http::Request& r,
                                      lib::http::ResponseWriter& w) {
  std::string_view value;
  // The request keeps its host in a field of its own, so that is consulted before the header map.
  if (Field == "Host" && !r.host.empty()) {
    value = r.host;
  } else {
    std::vector<std::string_view> values = r.header.Values(Field);
    if (!values.empty()) value = values.front();
  }
  if (value.empty()) return fallback(pool, r, w);
  return hostByHashing(pool, value);
}

lib::Error CookieHashSelection::Provision(Context& ctx) {
  if (Name.empty()) Name = "lb";
  return provisionFallback(ctx);
}

lib::Error CookieHashSelection::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  if (args.size() > 1) Secret = args[1];
  bool maxAgeSet = false;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string option = d.Val();
    if (option == "fallback") {
      if (lib::Error err = readFallback(d)) return err;
    } else if (option == "max_age") {
      if (maxAgeSet) return d.Err("cookie max_age already specified");
      const std::vector<std::string> v = d.RemainingArgs();
      if (v.size() != 1) return d.ArgErr();
      lib::Result<lib::Duration> dur = lib::ParseDuration(v[0]);
      if (!dur) return d.Errf("invalid duration: %s", v[0]);
      // Select treats a MaxAge of zero as "no limit set", so an explicit value has to be positive.
      if (dur->Nanoseconds() <= 0) return d.Errf("invalid duration: %s, max_age should be non-zero and positive", v[0]);
      MaxAge = *dur;
      maxAgeSet = true;
    } else {
      return d.Errf("unrecognized option '%s'", option);
    }
  }
  return {};
}

// Keeps a client on one upstream by storing the keyed digest of its dial text in a cookie. A
// cookie that matches no available upstream, for example because its upstream is down, leads to a
// fallback pick and a new cookie.
Upstream* CookieHashSelection::Select(const UpstreamPool& pool, lib::http::Request& r,
                                      lib::http::ResponseWriter& w) {
  if (std::optional<std::string_view> cookie = requestCookie(r, Name)) {
    for (Upstream* u : pool) {
      if (!u->Available()) continue;
      // The digest cannot be reversed to a dial text, so each candidate's digest is computed and
      // compared.
      lib::Result<std::string> digest = hashCookie(Secret, u->Dial);
      if (digest && constantTimeEqual(*digest, *cookie)) return u;
    }
  }
  Upstream* pick = fallback(pool, r, w);
  if (pick == nullptr) return nullptr;
  lib::Result<std::string> digest = hashCookie(Secret, pick->Dial);
  // A digest failure costs only the stickiness; the request still gets its upstream.
  if (!digest) return pick;
  bool secure = r.tls != nullptr;
  if (!secure) {
    const PlaceholderValue* trusted = GetVar(r, "trusted_proxy");
    std::vector<std::string_view> proto = r.header.Values("X-Forwarded-Proto");
    // The forwarded scheme counts only when the "trusted_proxy" variable is true, and then the
    // last header value must be exactly "https".
    secure = trusted != nullptr && trusted->String() == "true" && !proto.empty() && proto.back() == "https";
  }
  std::string cookie = Name + "=" + *digest + "; Path=/";
  // Whole seconds, rounded down: 90.5 s becomes Max-Age=90. Without the attribute, browsers keep
  // the cookie for the session.
  if (MaxAge.Nanoseconds() > 0) cookie += "; Max-Age=" + std::to_string(MaxAge.Nanoseconds() / 1000000000);
  cookie += "; HttpOnly";
  // Browsers accept SameSite=None only together with Secure, so plain HTTP gets Lax.
  cookie += secure ? "; Secure; SameSite=None" : "; SameSite=Lax";
  // Add rather than replace, so other Set-Cookie fields on the response survive.
  w.Header().Add("Set-Cookie", cookie);
  return pick;
}

}  // namespace ferni::fernihttp::reverseproxy
