/*
 * Binds each upstream to counters in process-wide tables keyed by address, and judges from them
 * whether it can take another request. fillHost or fillDynamicHost must bind it first: until then
 * Full is false and Healthy skips the failure check. Each attempt gets its address from
 * fillDialInfo, which copies what resolveFixedDial stored or expands and parses the dial text
 * anew. In-flight counts have their own table, where an entry's reference count shows whether
 * anyone outside still holds it.
 */
#include "modules/fernihttp/reverseproxy/upstreams.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "ferni/network_address.h"
#include "lib/base/format.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

// fetch_add returns the value before the addition, so adding delta again gives this call's own
// result even when others add meanwhile. From 0, a delta of -1 returns an error and the counter
// stays at -1.
lib::Error addChecked(std::atomic<int64_t>& counter, int64_t delta) {
  const int64_t result = counter.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (result < 0) return lib::Errorf("count below 0: %d", result);
  return {};
}

// Dynamic hosts: entries stay until unseen for an hour. One sweeper thread,
// started with the first entry, looks every 5 minutes for the life of the
// process (the table outlives configurations).
struct DynamicHostEntry {
  std::shared_ptr<Host> host;
  std::chrono::steady_clock::time_point lastSeen;
};
constexpr auto kSweepEvery = std::chrono::minutes(5);
constexpr auto kDynamicHostMaxAge = std::chrono::hours(1);

struct DynamicHosts {
  std::shared_mutex mu;
  std::unordered_map<std::string, DynamicHostEntry> table;
};
// Never destroyed, because the detached sweeper may still be using it while the process exits.
DynamicHosts& dynamicHosts() {
  static DynamicHosts* d = new DynamicHosts;
  return *d;
}

// The caller holds d.mu exclusively. erase returns the following iterator, so only kept entries
// advance by hand; an entry exactly maxAge old stays.
void sweepLocked(DynamicHosts& d, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration maxAge) {
  for (auto it = d.table.begin(); it != d.table.end();) {
    if (now - it->second.lastSeen > maxAge) {
      it = d.table.erase(it);
    } else {
      ++it;
    }
  }
}

struct InFlight {
  std::shared_mutex mu;
  std::unordered_map<std::string, InFlightCounter> table;
};
InFlight& inFlight() {
  static InFlight* f = new InFlight;
  return *f;
}

}  // namespace

lib::Error Host::countRequest(int64_t delta) {
  if (numRequests_.Add(delta) >= 0) return {};
  // This thread's line alone may dip below 0 (requests counted in on
  // another thread ended here): only the total tells.
  if (const int64_t total = numRequests_.Load(); total < 0) return lib::Errorf("count below 0: %d", total);
  return {};
}
lib::Error Host::countFail(int64_t delta) { return addChecked(fails_, delta); }

std::string DialInfo::String() const { return JoinNetworkAddress(Network, Host, Port); }

bool Upstream::Healthy() const {
  bool healthy = unhealthy.load(std::memory_order_relaxed) == 0;
  // With MaxFails 3, two failures pass and a third does not. The breaker is asked last, and only
  // for an upstream that passed the other tests.
  if (healthy && healthCheckPolicy != nullptr && host) healthy = host->Fails() < healthCheckPolicy->MaxFails;
  if (healthy && cb != nullptr) healthy = cb->OK();
  return healthy;
}

bool Upstream::Full() const { return MaxRequests > 0 && host && host->NumRequests() >= MaxRequests; }

namespace {

lib::Result<DialInfo> parseDial(const Upstream& u, std::string_view dial) {
  const std::string& Dial = u.Dial;
  lib::Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(dial, "tcp", 0);
  if (!addr) return lib::Errorf("upstream %s: invalid dial address %s: %v", Dial, dial, addr.error());
  // The guard keeps the unsigned subtraction from wrapping on a reversed range. Ports 8080 to 8082
  // give 3 and are refused; a single port gives 1.
  const unsigned size = addr->EndPort < addr->StartPort ? 0 : addr->EndPort - addr->StartPort + 1;
  if (size != 1) {
    return lib::Errorf("upstream %s: dial address must represent precisely one socket: %s represents %d", Dial, dial,
                       size);
  }
  DialInfo info;
  // A plain pointer: the DialInfo must not outlive the upstream. Copying an upstream leaves
  // fixedDial behind, so a copy does not point back at its source.
  info.upstream = &u;
  info.Network = addr->Network;
  info.Address = addr->JoinHostPort(0);
  info.Host = addr->Host;
  info.Port = std::to_string(addr->StartPort);
  return info;
}

}  // namespace

lib::Result<DialInfo> Upstream::fillDialInfo(const Replacer& repl) const {
  if (fixedDial) return *fixedDial;
  std::string scratch;
  return parseDial(*this, repl.ReplaceAll(Dial, "", scratch));
}

void Upstream::resolveFixedDial() {
  fixedDial.reset();
  fixedInFlight.reset();
  if (Dial.find('{') != std::string::npos) return;
  // A bad address is left for each request to report.
  if (lib::Result<DialInfo> info = parseDial(*this, Dial)) fixedDial = std::move(*info);
}

void Upstream::fillHost() {
  auto [value, loaded] = hostPool().LoadOrStore(Dial, std::make_shared<Host>());
  host = std::static_pointer_cast<Host>(value);
}

void Upstream::fillDynamicHost() {
  DynamicHosts& d = dynamicHosts();
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(d.mu);
  auto [it, inserted] = d.table.try_emplace(Dial);
  // Filled before the lock is released, so readers of the table never meet a null host.
  if (inserted) it->second.host = std::make_shared<Host>();
  it->second.lastSeen = now;
  host = it->second.host;
  static std::once_flag sweeperStarted;
  std::call_once(sweeperStarted, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kSweepEvery);
        sweepDynamicHosts(kDynamicHostMaxAge);
      }
    }).detach();
  });
}

lib::Error Upstream::countHealthPass(int64_t delta) { return addChecked(activePasses, delta); }
lib::Error Upstream::countHealthFail(int64_t delta) { return addChecked(activeFails, delta); }

UsagePool& hostPool() {
  static UsagePool* pool = new UsagePool;
  return *pool;
}

void sweepDynamicHosts(std::chrono::steady_clock::duration maxAge) {
  DynamicHosts& d = dynamicHosts();
  std::unique_lock lock(d.mu);
  sweepLocked(d, std::chrono::steady_clock::now(), maxAge);
}

size_t dynamicHostCount() {
  DynamicHosts& d = dynamicHosts();
  std::shared_lock lock(d.mu);
  return d.table.size();
}

void rangeDynamicHosts(const std::function<void(const std::string& address, const Host& host)>& fn) {
  DynamicHosts& d = dynamicHosts();
  std::shared_lock lock(d.mu);
  for (const auto& [address, entry] : d.table) fn(address, *entry.host);
}

void incInFlightRequest(const std::string& address) {
  InFlight& f = inFlight();
  {
    std::shared_lock lock(f.mu);
    // Entries are erased only under the exclusive lock, so this one cannot vanish between the
    // lookup and the addition.
    if (auto it = f.table.find(address); it != f.table.end()) {
      it->second->Add(1);
      return;
    }
  }
  std::unique_lock lock(f.mu);
  // Another thread may have added the address between the two locks; the counter is null only for
  // a new entry.
  auto& counter = f.table[address];
  if (!counter) counter = std::make_shared<lib::StripedCounter>();
  counter->Add(1);
}

void decInFlightRequest(const std::string& address) {
  InFlight& f = inFlight();
  {
    std::shared_lock lock(f.mu);
    auto it = f.table.find(address);
    if (it == f.table.end()) return;
    it->second->Add(-1);
    if (it->second->Load() > 0) return;
  }
  // Reached zero: remove the entry unless another request raised it since
  // or an upstream holds it.
  std::unique_lock lock(f.mu);
  // Looked up afresh, since the table was unlocked in between: a count that fell from 1 to 0 may
  // be back at 1, and then stays.
  auto it = f.table.find(address);
  if (it != f.table.end() && it->second->Load() <= 0 && it->second.use_count() == 1)
    f.table.erase(it);
}

InFlightCounter inFlightCounter(const std::string& address) {
  InFlight& f = inFlight();
  std::unique_lock lock(f.mu);
  // Entries of addresses nobody holds any more go first.
  std::erase_if(f.table, [](const auto& e) { return e.second.use_count() == 1 && e.second->Load() <= 0; });
  // The cleanup may have removed this address's own idle entry, which then starts again at zero.
  // The returned copy protects it from later cleanups.
  auto& counter = f.table[address];
  if (!counter) counter = std::make_shared<lib::StripedCounter>();
  return counter;
}

std::map<std::string, int64_t> getInFlightRequests() {
  InFlight& f = inFlight();
  std::shared_lock lock(f.mu);
  std::map<std::string, int64_t> out;
  // Counters can move while this loop reads them, so the totals need not belong to one instant.
  for (const auto& [addr, counter] : f.table) out[addr] = counter->Load();
  return out;
}

}  // namespace ferni::fernihttp::reverseproxy
