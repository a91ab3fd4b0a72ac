// What the HTTP metrics files share: the collectors, the bounded set of host
// label values, and the per-route cache of label children that keeps the
// request path free of label building and locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferni/context.h"
#include "lib/metrics/vec.h"

namespace ferni::fernihttp {

class App;
class Server;

// The values the host label may take: the names the configuration's host
// matchers list, "_other", and at most kExtraCapacity further hosts that
// observe_catchall_hosts or TLS let in, first come first served. A client
// sending made-up Host values can therefore never grow the label set (and
// the memory of the series behind it) beyond a fixed size.
class MetricsHosts {
 public:
  static constexpr uint32_t kExtraCapacity = 100;
  // More slots than entries keeps probing short.
  static constexpr uint32_t kExtraSlots = 256;
  // A DNS name, a colon and a port; longer Host values are "_other".
  static constexpr size_t kMaxHostLength = 261;

  MetricsHosts() = default;
  MetricsHosts(const std::set<std::string>& allowed, bool has_tls);
  ~MetricsHosts();
  MetricsHosts(const MetricsHosts&) = delete;
  MetricsHosts& operator=(const MetricsHosts&) = delete;

  bool hasTLS() const { return has_tls_; }
  const std::vector<std::string>& allowed() const { return allowed_; }
  // Indexes: allowed names first, then "_other", then the extra hosts.
  uint32_t slots() const { return other() + 1 + kExtraSlots; }
  uint32_t other() const { return static_cast<uint32_t>(allowed_.size()); }

  // The index of a lower-cased host among the allowed names, else other().
  uint32_t find(std::string_view lower, std::string_view* label) const;
  // The index of a lower-cased host among the extra hosts, taking a free
  // place when there is one; other() when the host is no plausible host
  // name or the places are taken. Lock-free.
  uint32_t admit(std::string_view lower, std::string_view* label) const;

 private:
  std::vector<std::string> allowed_;  // sorted; the map's keys view into it
  std::unordered_map<std::string_view, uint32_t> index_;
  bool has_tls_ = false;
  mutable std::array<std::atomic<const std::string*>, kExtraSlots> extra_{};
  mutable std::atomic<uint32_t> extra_count_{0};
};

// The host names of the app's host matchers (lower-cased, without those
// holding placeholders or wildcards), and whether any server has TLS
// connection policies.
void collectConfiguredHosts(const App& app, std::set<std::string>& hosts, bool* has_tls);

class RouteSeries;

// The seven collectors, made on the first request through an instrumented
// route, and the series of the routes, shared by routes that carry the same
// server and handler labels.
struct MetricsCollectors {
  // Makes and registers the collectors once; cheap after that.
  void ensure(const Context& ctx, bool per_host);
  // The series for a server and handler, made on first use (when routes
  // are compiled, not per request).
  RouteSeries* seriesFor(const Server* server, std::string_view server_name, const std::string& handler,
                         uint32_t host_slots);

  std::once_flag once;
  std::atomic<bool> made{false};
  bool per_host = false;  // whether the collectors carry "host" (fixed when made)
  std::shared_ptr<lib::metrics::GaugeVec> in_flight;
  std::shared_ptr<lib::metrics::CounterVec> request_errors;
  std::shared_ptr<lib::metrics::CounterVec> requests;
  std::shared_ptr<lib::metrics::HistogramVec> request_duration;
  std::shared_ptr<lib::metrics::HistogramVec> request_size;
  std::shared_ptr<lib::metrics::HistogramVec> response_size;
  std::shared_ptr<lib::metrics::HistogramVec> response_duration;

  MetricsCollectors();
  ~MetricsCollectors();

 private:
  std::mutex series_mu_;
  std::map<std::pair<const Server*, std::string>, std::unique_ptr<RouteSeries>> series_;
};

// The label children of one server and handler. Children found once are
// kept in lock-free tables, so a request costs a few atomic loads; a table
// that is full falls back to the collectors' own lookup. Children are made
// when first used, so that no series shows before it has a value.
class RouteSeries {
 public:
  // The counter children of one host label.
  struct Counters {
    lib::metrics::Gauge* in_flight = nullptr;
    lib::metrics::Counter* requests = nullptr;
    std::atomic<lib::metrics::Counter*> errors{nullptr};  // made with the first error
  };
  enum HistogramKind { kDuration, kRequestSize, kResponseSize, kResponseDuration, kHistogramKinds };
  // The histogram children of one code, method and host label.
  struct Histograms {
    uint64_t key = 0;
    std::array<std::atomic<lib::metrics::Histogram*>, kHistogramKinds> h{};
  };

  RouteSeries(MetricsCollectors& c, std::string server, std::string handler, uint32_t host_slots);
  ~RouteSeries();
  RouteSeries(const RouteSeries&) = delete;
  RouteSeries& operator=(const RouteSeries&) = delete;

  // host_idx < the host slots given at construction (else nullptr); host
  // is its label.
  Counters* counters(uint32_t host_idx, std::string_view host);
  // code in 100..999; method an index of kMethodLabels. Null when the table
  // is full.
  Histograms* histograms(int code, uint32_t method, uint32_t host_idx);

  const std::string& server() const { return server_; }
  const std::string& handler() const { return handler_; }

  // Uncached lookups, for any label values. A value the collectors refuse
  // (not UTF-8) gives nullptr rather than failing the request.
  static void lookupCounters(MetricsCollectors& c, std::string_view server, std::string_view handler,
                             std::string_view host, Counters& out);
  static lib::metrics::Counter* lookupErrors(MetricsCollectors& c, std::string_view server,
                                             std::string_view handler, std::string_view host);
  static lib::metrics::Histogram* lookupHistogram(MetricsCollectors& c, HistogramKind kind, int code,
                                                  std::string_view server, std::string_view handler,
                                                  std::string_view method, std::string_view host);

 private:
  static constexpr size_t kHistogramSlots = 256;

  MetricsCollectors& c_;
  const std::string server_;
  const std::string handler_;
  const uint32_t host_slots_;
  std::unique_ptr<std::atomic<Counters*>[]> counters_;
  std::unique_ptr<std::atomic<Histograms*>[]> histograms_;
};

// The method labels, in index order; "OTHER" last.
inline constexpr std::array<std::string_view, 10> kMethodLabels = {
    "GET", "HEAD", "PUT", "POST", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "OTHER"};
// The index of the request method's label.
uint32_t methodLabelIndex(std::string_view method);

}  // namespace ferni::fernihttp
