// Upstreams of the reverse proxy and the process-wide records they share:
// the request and failure counters of each dial address (surviving
// reloads), the table of dynamically produced hosts and the table of
// requests in flight per resolved address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferni/replacer.h"
#include "ferni/usagepool.h"
#include "lib/base/error.h"
#include "lib/base/striped_counter.h"
#include "lib/json/record.h"

namespace ferni::fernihttp::reverseproxy {

struct PassiveHealthChecks;

// What an optional circuit breaker module offers.
class CircuitBreaker {
 public:
  virtual ~CircuitBreaker() = default;
  virtual bool OK() = 0;
  virtual void RecordMetric(int status_code, int64_t latency_ns) = 0;
};

// The counters of one dial address, shared by every upstream that names it.
// (Every request counts itself in and out: that count is striped over the
// loops.)
class Host final : public PoolValue {
 public:
  int64_t NumRequests() const { return numRequests_.Load(); }
  int64_t Fails() const { return fails_.load(std::memory_order_relaxed); }
  // Adds delta; "count below 0: %d" when the total is negative (looked at
  // when this thread's share of it is; the addition stands).
  lib::Error countRequest(int64_t delta);
  lib::Error countFail(int64_t delta);

 private:
  lib::StripedCounter numRequests_;
  std::atomic<int64_t> fails_{0};
};

class Upstream;

// A count of requests in flight to one address.
using InFlightCounter = std::shared_ptr<lib::StripedCounter>;

// The resolved address of the upstream chosen for one attempt.
struct DialInfo {
  const Upstream* upstream = nullptr;
  std::string Network;  // "tcp" unless the address names another
  std::string Address;  // host:port, or the socket path
  std::string Host;
  std::string Port;     // decimal, "0" without a port
  // "network/host:port"
  std::string String() const;
};

class Upstream {
 public:
  std::string Dial;          // "dial"
  int64_t MaxRequests = 0;   // "max_requests"; 0: no limit

  Upstream() = default;
  Upstream(const Upstream& o) : Dial(o.Dial), MaxRequests(o.MaxRequests) {}
  Upstream& operator=(const Upstream& o) {
    Dial = o.Dial;
    MaxRequests = o.MaxRequests;
    return *this;
  }

  // Bound by fillHost or fillDynamicHost.
  std::shared_ptr<Host> host;
  int activeHealthCheckPort = 0;
  std::string activeHealthCheckUpstream;
  const PassiveHealthChecks* healthCheckPolicy = nullptr;
  CircuitBreaker* cb = nullptr;
  std::atomic<int32_t> unhealthy{0};
  std::atomic<int64_t> activePasses{0};
  std::atomic<int64_t> activeFails{0};
  // Dial parsed, when it holds no placeholder (see resolveFixedDial), and
  // the in-flight counter of a configured upstream with such an address.
  std::optional<DialInfo> fixedDial;
  InFlightCounter fixedInFlight;

  const std::string& String() const { return Dial; }
  bool Available() const { return Healthy() && !Full(); }
  bool Healthy() const;
  bool Full() const;
  int64_t NumRequests() const { return host ? host->NumRequests() : 0; }

  lib::Result<DialInfo> fillDialInfo(const Replacer& repl) const;
  // Parses Dial once when it holds no placeholder, so that requests skip
  // the parse (called when the upstream is provisioned).
  void resolveFixedDial();
  // Takes one reference on the host pool entry of Dial.
  void fillHost();
  // Binds to the dynamic host table's record of Dial.
  void fillDynamicHost();
  lib::Error countHealthPass(int64_t delta);
  lib::Error countHealthFail(int64_t delta);
};
FERNI_JSON_FIELDS(Upstream, (Dial, "dial", omitempty), (MaxRequests, "max_requests", omitempty));

using UpstreamPool = std::vector<Upstream*>;

// The process-wide host pool, keyed by the dial text as configured.
UsagePool& hostPool();
// Drops the dynamic host entries last seen more than maxAge ago (what the
// sweeper does every 5 minutes with one hour).
void sweepDynamicHosts(std::chrono::steady_clock::duration maxAge);
size_t dynamicHostCount();
// Calls fn for every entry of the dynamic host table, under its read lock
// (fn must not reach the table again).
void rangeDynamicHosts(const std::function<void(const std::string& address, const Host& host)>& fn);

// The table of requests in flight per resolved upstream address.
void incInFlightRequest(const std::string& address);
void decInFlightRequest(const std::string& address);
// The address's counter, kept in the table while someone holds it (an
// upstream with a fixed address holds its own, so that its requests count
// without a lookup or a lock).
InFlightCounter inFlightCounter(const std::string& address);
std::map<std::string, int64_t> getInFlightRequests();

}  // namespace ferni::fernihttp::reverseproxy
