// The handler that counts and times one matched route of a server, and the
// per-route tables that let it reach its label children without locks.
#include <charconv>
#include <chrono>

#include "ferni/internal_metrics.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/app.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/metrics_internal.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {
namespace {

using lib::async::Task;
using Clock = std::chrono::steady_clock;

// Stands in both for a missing server and for one with an empty name, at construction and per
// request, so the two places agree on the label.
constexpr std::string_view kUnknownServer = "UNKNOWN";

// The code label: "200" for 0 as for 200, the code in decimal otherwise
// (the same text SanitizeCode gives, without a string).
struct CodeLabel {
  // An int takes at most 11 characters, as in -2147483648, so to_chars always has room and its
  // error code can go unread.
  char buf[12];
  // Views buf of this same object: a copied CodeLabel would still point into the original, so keep
  // the object in place while the text is in use.
  std::string_view text;
  explicit CodeLabel(int code) {
    if (code == 0) code = 200;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code);
    text = std::string_view(buf, static_cast<size_t>(end - buf));
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The length of a URL's text form without building it: scheme, host, path
// (as written when that was kept), query and fragment.
int64_t urlTextLength(const lib::http::URL& u) {
  // For "/path?q=1" this adds 5 for the path and 1 + 3 for the question mark and query, 9 in all.
  size_t n = 0;
  if (!u.scheme.empty()) n += u.scheme.size() + 1;
  // An opaque part takes the place of host and path. When there is none, a host also counts the
  // two slashes before it.
  if (!u.opaque.empty()) {
    n += u.opaque.size();
  } else {
    if (!u.host.empty()) n += 2 + u.host.size();
    n += u.raw_path.empty() ? u.path.size() : u.raw_path.size();
  }
  // A URL that ends in a bare question mark has an empty query but still shows that one character,
  // which force_query records.
  if (u.force_query || !u.raw_query.empty()) n += 1 + u.raw_query.size();
  if (!u.fragment.empty()) n += 1 + u.fragment.size();
  return static_cast<int64_t>(n);
}

// The labels of one request through a route.
struct RequestLabels {
  bool cached = true;  // the route's own server: its tables apply
  std::string_view server;
  uint32_t method = 0;
  // Stays 0, with an empty host, when the collectors carry no host label; all requests of the
  // route then share the first slot.
  uint32_t host_idx = 0;
  std::string_view host;
};

// What the response has shown so far.
struct Observation {
  Clock::time_point start;
  int code = 0;             // the last status written
  bool final_seen = false;  // and it was final
};

// The recorder needs only a reference here. Its WriteHeader calls onStatus and is therefore
// defined after the route class.
class MetricsInstrumentedRoute;

// Tells the route about every status written, until the final one.
class StatusHookRecorder final : public ResponseRecorder {
 public:
  // Borrows labels and obs, which are locals of ServeHTTP declared before the recorder, so they
  // outlive it in the same coroutine frame.
  StatusHookRecorder(lib::http::ResponseWriter& w, MetricsInstrumentedRoute& route, const RequestLabels& labels,
                     Observation& obs)
      : ResponseRecorder(w, nullptr, {}), route_(route), labels_(labels), obs_(obs) {}
  Task<lib::Error> WriteHeader(int status_code) override;

 private:
  MetricsInstrumentedRoute& route_;
  const RequestLabels& labels_;
  Observation& obs_;
};

// One object serves many requests at once. Its members are set in the constructor and only read
// afterwards; whatever changes per request lives in the frame of ServeHTTP or behind atomics in
// the series.
class MetricsInstrumentedRoute final : public Handler {
 public:
  MetricsInstrumentedRoute(const Context& ctx, std::string handler, std::shared_ptr<Handler> next,
                           std::shared_ptr<Metrics> metrics)
      : ctx_(ctx), handler_(std::move(handler)), next_(std::move(next)), metrics_(std::move(metrics)) {
    if (!metrics_->collectors) metrics_->collectors = std::make_shared<MetricsCollectors>();
    collectors_ = metrics_->collectors;
    if (Server* const* s = ctx_.ctx().Value(kServerCtxKey)) server_ = *s;
    const std::string_view name =
        server_ && !server_->name().empty() ? std::string_view(server_->name()) : kUnknownServer;
    // The counter table gets its size here. Should a request later carry a host index beyond it,
    // counters() returns null and the request takes the uncached lookup instead.
    series_ = collectors_->seriesFor(server_, name, handler_, metrics_->hostSlots());
  }

  // Resolves the labels, raises the gauge, runs the chain behind a recorder and books the result.
  // A chain that returns an error still counts as a request. If the coroutine is destroyed while
  // it waits, the lines after the await don't run: the gauge goes down again, but no request is
  // counted and no duration recorded.
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    MetricsCollectors& c = *collectors_;
    // Has to come before the lookups below, which dereference the collectors and read the per_host
    // that is fixed when these are made.
    c.ensure(ctx_, metrics_->per_host);
    RequestLabels labels;
    // The series carries the server label the route was compiled with, so another server must not
    // use its tables. Two null servers compare equal, and the tables then hold the UNKNOWN label.
    labels.cached = GetServer(r) == server_;
    labels.server = serverNameFromContext(r);
    labels.method = methodLabelIndex(r.method);
    // Asks the collectors rather than metrics_: the number of label values has to fit the labels
    // the collectors were made with, whatever the option says now.
    if (c.per_host) labels.host_idx = metrics_->hostIndex(r.host, r.tls != nullptr, &labels.host);

    RouteSeries::Counters uncached;
    RouteSeries::Counters* counters = labels.cached ? series_->counters(labels.host_idx, labels.host) : nullptr;
    if (!counters) {
      RouteSeries::lookupCounters(c, labels.server, handler_, labels.host, uncached);
      counters = &uncached;
    }
    // Down again however the chain ends, cancellation included.
    struct InFlight {
      // Null when the collectors refused the label values; the request then runs without being
      // counted.
      lib::metrics::Gauge* g;
      explicit InFlight(lib::metrics::Gauge* gauge) : g(gauge) {
        if (g) g->Inc();
      }
      ~InFlight() {
        if (g) g->Dec();
      }
    } in_flight(counters->in_flight);

    Observation obs;
    // Started after the label lookups, so that their cost isn't part of the measured time.
    obs.start = Clock::now();
    StatusHookRecorder rec(w, *this, labels, obs);
    lib::Error err = co_await next_->ServeHTTP(rec, r);
    const double duration = secondsSince(obs.start);
    if (counters->requests) counters->requests->Inc();
    if (err) {
      // Any other error has no status to label a histogram with, so it shows up in the request and
      // error counters alone.
      if (const HandlerError* he = AsHandlerError(err)) record(labels, obs, he->status_code, duration, r, rec.Size());
      if (lib::metrics::Counter* errors = errorsCounter(labels, *counters)) errors->Inc();
      co_return err;
    }
    record(labels, obs, rec.Status(), duration, r, rec.Size());
    co_return lib::Error{};
  }

  // The time to a status, under that status's code.
  void onStatus(const RequestLabels& l, Observation& obs, int status) {
    obs.code = status;
    // 101 isn't marked final here although nothing follows it, so the places that read this flag
    // test for 101 as well.
    obs.final_seen = status >= 200;
    if (auto* h = histogram(l, RouteSeries::kResponseDuration, status)) h->Observe(secondsSince(obs.start));
  }

 private:
  // Racing requests may both look the counter up and store it; neither waits. A refused label
  // gives null, which reads as not found yet, so the next error tries again.
  lib::metrics::Counter* errorsCounter(const RequestLabels& l, RouteSeries::Counters& counters) {
    if (auto* e = counters.errors.load(std::memory_order_acquire)) return e;
    lib::metrics::Counter* e = RouteSeries::lookupErrors(*collectors_, l.server, handler_, l.host);
    counters.errors.store(e, std::memory_order_release);
    return e;
  }

  lib::metrics::Histogram* histogram(const RequestLabels& l, RouteSeries::HistogramKind kind, int code) {
    // Folded before the table lookup, so that 0 and 200 share one entry as they share one label.
    if (code == 0) code = 200;
    // Codes outside three digits, and requests of another server, skip the table and go to the
    // collectors each time; so do label sets that find the table full.
    RouteSeries::Histograms* entry =
        l.cached && code >= 100 && code <= 999 ? series_->histograms(code, l.method, l.host_idx) : nullptr;
    if (entry)
      if (auto* h = entry->h[kind].load(std::memory_order_acquire)) return h;
    lib::metrics::Histogram* h = RouteSeries::lookupHistogram(*collectors_, kind, code, l.server, handler_,
                                                              kMethodLabels[l.method], l.host);
    if (entry) entry->h[kind].store(h, std::memory_order_release);
    return h;
  }

  // A HandlerError of 404 after a written 200 is booked under 200, since the client already got
  // that. After a lone 103 the 404 stands, while a lone 103 without an error becomes 0 and so the
  // label 200.
  void record(const RequestLabels& l, const Observation& obs, int status, double duration,
              const lib::http::Request& r, int64_t response_size) {
    // The status the handler wrote names the response. An informational
    // one alone does not: the server still answers 200 after it, unless it
    // switched protocols.
    int code = status;
    if (obs.final_seen || obs.code == 101) {
      code = obs.code;
    } else if (code >= 100 && code < 200 && code != 101) {
      code = 0;
    }
    if (auto* h = histogram(l, RouteSeries::kDuration, code)) h->Observe(duration);
    if (auto* h = histogram(l, RouteSeries::kRequestSize, code))
      h->Observe(static_cast<double>(computeApproximateRequestSize(r)));
    if (auto* h = histogram(l, RouteSeries::kResponseSize, code)) h->Observe(static_cast<double>(response_size));
  }

  const Context ctx_;
  const std::string handler_;
  const std::shared_ptr<Handler> next_;
  const std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<MetricsCollectors> collectors_;
  // Used as an identity after construction: requests compare it but don't dereference it.
  const Server* server_ = nullptr;
  // Owned by the collectors, which collectors_ keeps alive for as long as this route exists.
  RouteSeries* series_ = nullptr;
};

// The status is noted before it is passed on, so the time observed doesn't include sending it. Of
// 103, 200, 500 the first two are timed; the 500 comes after a final status and is passed on
// unobserved.
Task<lib::Error> StatusHookRecorder::WriteHeader(int status_code) {
  // Codes the writer refuses change nothing, so they are not seen either;
  // after a switch of protocols nothing more is HTTP.
  if (!obs_.final_seen && obs_.code != 101 && status_code >= 100 && status_code <= 999)
    route_.onStatus(labels_, obs_, status_code);
  return ResponseRecorder::WriteHeader(status_code);
}

}  // namespace

// ---- label children ----

uint32_t methodLabelIndex(std::string_view method) {
  const std::string_view label = SanitizeMethod(method);
  // Stops short of "OTHER", the fallback below. "get" is sanitized to "GET" and gives 0; "PURGE"
  // matches none and gives 9.
  for (uint32_t i = 0; i + 1 < kMethodLabels.size(); ++i)
    if (kMethodLabels[i] == label) return i;
  return static_cast<uint32_t>(kMethodLabels.size() - 1);
}

// The empty parentheses after both arrays start each slot as null, which the lookups read as not
// filled yet.
RouteSeries::RouteSeries(MetricsCollectors& c, std::string server, std::string handler, uint32_t host_slots)
    : c_(c),
      server_(std::move(server)),
      handler_(std::move(handler)),
      host_slots_(host_slots),
      counters_(new std::atomic<Counters*>[host_slots]()),
      histograms_(new std::atomic<Histograms*>[kHistogramSlots]()) {}

// Frees the table entries, not the gauges, counters and histograms they point to. Relaxed loads
// suffice because no request may still be using the series at this point.
RouteSeries::~RouteSeries() {
  for (uint32_t i = 0; i < host_slots_; ++i) delete counters_[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < kHistogramSlots; ++i) delete histograms_[i].load(std::memory_order_relaxed);
}

void RouteSeries::lookupCounters(MetricsCollectors& c, std::string_view server, std::string_view handler,
                                 std::string_view host, Counters& out) {
  const std::string_view values[] = {server, handler, host};
  // Host is last in the array, so a shorter span drops just that label.
  const std::span<const std::string_view> v(values, c.per_host ? 3 : 2);
  if (auto g = c.in_flight->GetMetricWithLabelValues(v); g.ok()) out.in_flight = *g;
  if (auto n = c.requests->GetMetricWithLabelValues(v); n.ok()) out.requests = *n;
}

lib::metrics::Counter* RouteSeries::lookupErrors(MetricsCollectors& c, std::string_view server,
                                                 std::string_view handler, std::string_view host) {
  const std::string_view values[] = {server, handler, host};
  auto e = c.request_errors->GetMetricWithLabelValues(std::span<const std::string_view>(values, c.per_host ? 3 : 2));
  return e.ok() ? *e : nullptr;
}

lib::metrics::Histogram* RouteSeries::lookupHistogram(MetricsCollectors& c, HistogramKind kind, int code,
                                                      std::string_view server, std::string_view handler,
                                                      std::string_view method, std::string_view host) {
  // Must outlive the lookup, as the values below view its buffer.
  const CodeLabel code_label(code);
  const std::string_view values[] = {server, handler, code_label.text, method, host};
  const std::span<const std::string_view> v(values, c.per_host ? 5 : 4);
  lib::metrics::HistogramVec* vec = kind == kDuration        ? c.request_duration.get()
                                    : kind == kRequestSize   ? c.request_size.get()
                                    : kind == kResponseSize  ? c.response_size.get()
                                                             : c.response_duration.get();
  auto h = vec->GetMetricWithLabelValues(v);
  return h.ok() ? *h : nullptr;
}

RouteSeries::Counters* RouteSeries::counters(uint32_t host_idx, std::string_view host) {
  if (host_idx >= host_slots_) return nullptr;
  std::atomic<Counters*>& slot = counters_[host_idx];
  if (Counters* found = slot.load(std::memory_order_acquire)) return found;
  // Racing requests may each build an entry. One exchange wins and the slot takes ownership; the
  // loser's copy is freed on return, and expected then holds the winner's entry.
  auto fresh = std::make_unique<Counters>();
  lookupCounters(c_, server_, handler_, host, *fresh);
  Counters* expected = nullptr;
  if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
  return expected;
}

RouteSeries::Histograms* RouteSeries::histograms(int code, uint32_t method, uint32_t host_idx) {
  // The method fills the low 8 bits, the code the next 16, the host index the rest. GET (0) with
  // 200 and host 1 gives 16777216 + 51200 = 16828416.
  const uint64_t key = (static_cast<uint64_t>(host_idx) << 24) | (static_cast<uint64_t>(code) << 8) | method;
  // Open addressing over a fixed table; entries are never removed, so a
  // found entry stays valid and a free slot ends the search.
  const uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
  for (size_t probe = 0; probe < kHistogramSlots; ++probe) {
    // The top 8 bits of the product choose one of the 256 slots and the mask wraps the probing:
    // from slot 255 the next one is 256 & 255 = 0.
    std::atomic<Histograms*>& slot = histograms_[((mixed >> 56) + probe) & (kHistogramSlots - 1)];
    Histograms* seen = slot.load(std::memory_order_acquire);
    if (!seen) {
      auto fresh = std::make_unique<Histograms>();
      // Set before the exchange publishes the entry, so a thread that finds it also sees its key.
      fresh->key = key;
      if (slot.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
    }
    // Also reached after a lost exchange, when seen holds the winner's entry: the same key means
    // it can be shared, a different one moves on to the next slot.
    if (seen->key == key) return seen;
  }
  return nullptr;  // the label sets of this route outgrew the table
}

// ---- the wrapper and its helpers ----

std::shared_ptr<Handler> newMetricsInstrumentedRoute(const Context& ctx, const std::string& handler_name,
                                                     std::shared_ptr<Handler> next, std::shared_ptr<Metrics> metrics) {
  // Without metrics the handler goes back unwrapped, so such a route pays nothing per request.
  if (!metrics) return next;
  return std::make_shared<MetricsInstrumentedRoute>(ctx, handler_name, std::move(next), std::move(metrics));
}

std::string_view serverNameFromContext(const lib::http::Request& r) {
  const RequestServer* s = GetServer(r);
  if (!s || s->name().empty()) return kUnknownServer;
  return s->name();
}

int64_t computeApproximateRequestSize(const lib::http::Request& r) {
  int64_t n = urlTextLength(r.url);
  n += static_cast<int64_t>(r.method.size() + r.proto.size());
  // Each field name counts once, however many values it has.
  const std::vector<lib::http::Header::Field>& fields = r.header.Fields();
  // Compares each field with those before it, which avoids a set but grows with the square of the
  // field count.
  for (size_t i = 0; i < fields.size(); ++i) {
    const lib::http::Header::Field& f = fields[i];
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) repeated = fields[j].name == f.name;
    if (!repeated) n += static_cast<int64_t>(f.name.size());
    // A placeholder field adds its name but no value.
    if (!f.placeholder) n += static_cast<int64_t>(f.value.size());
  }
  n += static_cast<int64_t>(r.host.size());
  // An unknown length is negative and must not shrink the sum.
  if (r.content_length > 0) n += r.content_length;
  return n;
}

}  // namespace ferni::fernihttp
