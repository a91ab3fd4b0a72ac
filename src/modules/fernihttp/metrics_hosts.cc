// The host label of the HTTP metrics: the names the configuration knows,
// and the bound on every other value.
#include <algorithm>

#include "lib/base/hash.h"
#include "lib/base/strings.h"
#include "lib/json/parse.h"
#include "modules/fernihttp/app.h"
#include "modules/fernihttp/metrics_internal.h"
#include "modules/fernihttp/route.h"

namespace ferni::fernihttp {
namespace {

using lib::json::Value;

// How deep subroutes are followed in raw JSON.
constexpr int kMaxNesting = 16;

void addHost(std::string_view host, std::set<std::string>& out) {
  if (host.empty() || lib::Contains(host, "{") || lib::Contains(host, "*")) return;
  out.insert(lib::ToLowerASCII(host));
}

// A host matcher's JSON: a list of names.
void addHostList(const Value& list, std::set<std::string>& out) {
  if (!list.isArray()) return;
  for (const Value& h : list.array())
    if (h.isString()) addHost(h.string(), out);
}

void addHostListText(std::string_view json, std::set<std::string>& out) {
  if (Result<Value> v = lib::json::Parse(json); v.ok()) addHostList(*v, out);
}

void scanRouteValue(const Value& route, std::set<std::string>& out, int depth);

// A subroute handler's nested routes.
void scanHandlerValue(const Value& handler, std::set<std::string>& out, int depth) {
  if (depth > kMaxNesting) return;
  const Value* name = handler.find("handler");
  if (!name || !name->isString() || name->string() != "subroute") return;
  if (const Value* routes = handler.find("routes"); routes && routes->isArray())
    for (const Value& r : routes->array()) scanRouteValue(r, out, depth + 1);
}

void scanRouteValue(const Value& route, std::set<std::string>& out, int depth) {
  if (const Value* match = route.find("match"); match && match->isArray())
    for (const Value& set : match->array())
      if (const Value* host = set.find("host")) addHostList(*host, out);
  if (const Value* handle = route.find("handle"); handle && handle->isArray())
    for (const Value& h : handle->array()) scanHandlerValue(h, out, depth);
}

// A route's host matchers: from its raw JSON while that is still there, and
// from the provisioned matchers once provisioning took the JSON.
void scanRoute(const Route& route, std::set<std::string>& out) {
  for (const RawMatcherSet& set : route.match)
    if (auto it = set.find("host"); it != set.end()) addHostListText(it->second.view(), out);
  for (const MatcherSet& set : route.matcher_sets.sets)
    for (const MatcherRef& m : set.matchers)
      if (std::string json = HostMatcherJSON(m); !json.empty()) addHostListText(json, out);
  for (const lib::json::RawJSON& h : route.handle)
    if (Result<Value> v = lib::json::Parse(h.view()); v.ok()) scanHandlerValue(*v, out, 1);
}

bool hasTLSPolicies(const Server& s) { return !s.tls_connection_policies.empty(); }

// Characters of a host name, an IP literal and a port, lower-cased.
bool plausibleHost(std::string_view host) {
  if (host.empty() || host.size() > MetricsHosts::kMaxHostLength) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' ||
           c == '[' || c == ']';
  });
}

}  // namespace

void collectConfiguredHosts(const App& app, std::set<std::string>& hosts, bool* has_tls) {
  *has_tls = false;
  for (const auto& [name, srv] : app.servers) {
    if (!srv) continue;
    if (hasTLSPolicies(*srv)) *has_tls = true;
    for (const Route& r : srv->routes) scanRoute(r, hosts);
    for (const auto& [route_name, r] : srv->named_routes) scanRoute(r, hosts);
  }
}

MetricsHosts::MetricsHosts(const std::set<std::string>& allowed, bool has_tls)
    : allowed_(allowed.begin(), allowed.end()), has_tls_(has_tls) {
  index_.reserve(allowed_.size());
  for (uint32_t i = 0; i < allowed_.size(); ++i) index_.emplace(allowed_[i], i);
}

MetricsHosts::~MetricsHosts() {
  for (auto& slot : extra_) delete slot.load(std::memory_order_relaxed);
}

uint32_t MetricsHosts::find(std::string_view lower, std::string_view* label) const {
  if (auto it = index_.find(lower); it != index_.end()) {
    *label = allowed_[it->second];
    return it->second;
  }
  return other();
}

uint32_t MetricsHosts::admit(std::string_view lower, std::string_view* label) const {
  if (!plausibleHost(lower)) return other();
  const uint64_t h = lib::XXHash64(lower);
  for (uint32_t probe = 0; probe < kExtraSlots; ++probe) {
    const uint32_t slot = static_cast<uint32_t>((h + probe) % kExtraSlots);
    const std::string* seen = extra_[slot].load(std::memory_order_acquire);
    if (!seen) {
      // A free place: take one of the capacity first, so that racing
      // admissions can never exceed it.
      if (extra_count_.fetch_add(1, std::memory_order_relaxed) >= kExtraCapacity) {
        extra_count_.fetch_sub(1, std::memory_order_relaxed);
        return other();
      }
      auto fresh = std::make_unique<std::string>(lower);
      if (extra_[slot].compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel)) {
        *label = *fresh.release();
        return other() + 1 + slot;
      }
      extra_count_.fetch_sub(1, std::memory_order_relaxed);
      // Another host took the place meanwhile; seen now holds it.
    }
    if (*seen == lower) {
      *label = *seen;
      return other() + 1 + slot;
    }
  }
  return other();
}

}  // namespace ferni::fernihttp
