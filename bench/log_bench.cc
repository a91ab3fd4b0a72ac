// Cost of structured log entries: an access-log-sized entry (about twenty
// fields, nested header objects included) through the JSON and console
// encoders, and a call below the logger's level. Allocations per entry are
// counted by replacing the global allocator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/log/logger.h"

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Replaces the global operator new to count allocations in one process-wide counter, then logs the
// same request over and over through loggers that discard their output. runAccess serves the JSON
// and console cases: it logs one entry first, notes the counter, runs the loop and divides the
// growth by the iterations. The disabled-level case does the same sum itself, and the parallel
// case reports time alone.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  // Relaxed order is enough, since the counter is just a total and no other data depends on it.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized form must
// hand it to free. The standard array forms of new and delete forward to these, so arrays are
// counted and freed the same way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ferni::lib::log {
namespace {

// A header map as the HTTP layer would hand it over.
class Headers final : public ObjectMarshaler {
 public:
  // Keeps a reference, so the header list must outlive this object.
  explicit Headers(const std::vector<std::pair<std::string, std::vector<std::string>>>& h) : h_(h) {}
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    // Each name becomes an array field, even with a single value, in the order of the vector.
    for (const auto& [name, values] : h_) (void)enc.AddArray(name, StringArray(values));
    return {};
  }

 private:
  const std::vector<std::pair<std::string, std::vector<std::string>>>& h_;
};

struct Request {
  std::string remote_ip = "203.0.113.45";
  std::string remote_port = "51234";
  std::string client_ip = "203.0.113.45";
  std::string proto = "HTTP/2.0";
  std::string method = "GET";
  std::string host = "example.com";
  std::string uri = "/assets/app.js?v=20240305";
  std::vector<std::pair<std::string, std::vector<std::string>>> headers = {
      {"Accept", {"*/*"}},
      {"Accept-Encoding", {"gzip, deflate, br"}},
      {"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"}},
      {"Referer", {"https://example.com/"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> resp_headers = {
      {"Content-Type", {"text/javascript; charset=utf-8"}},
      {"Etag", {"\"s9fk2a\""}},
      {"Server", {"Ferni"}},
  };
};

class RequestObject final : public ObjectMarshaler {
 public:
  explicit RequestObject(const Request& r) : r_(r) {}
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("remote_ip", r_.remote_ip);
    enc.AddString("remote_port", r_.remote_port);
    enc.AddString("client_ip", r_.client_ip);
    enc.AddString("proto", r_.proto);
    enc.AddString("method", r_.method);
    enc.AddString("host", r_.host);
    enc.AddString("uri", r_.uri);
    // The headers become an object nested inside the request object, and the outcome of adding it
    // is what the caller gets.
    return enc.AddObject("headers", Headers(r_.headers));
  }

 private:
  const Request& r_;
};

// RequestObject and Headers only refer to r and are temporaries of this one statement, so nothing
// may use them once r is gone.
void logAccess(const Logger& logger, const Request& r) {
  logger.Info("handled request", Object("request", RequestObject(r)), Int("bytes_read", 0),
              String("user_id", ""), Duration("duration", lib::Duration(1'234'567)), Int("size", 48213),
              Int("status", 200), Object("resp_headers", Headers(r.resp_headers)));
}

// The name and the server field are attached here, once per logger, so the timed loops don't pay
// for attaching them. The discarding writer keeps output cost out of the figures.
Logger accessLogger(std::unique_ptr<Encoder> enc) {
  return Logger(NewCore(std::move(enc), DiscardWriter(), Level::kInfo))
      .Named("http.log.access")
      .With(String("server", "srv0"));
}

void runAccess(benchmark::State& state, const Logger& logger) {
  const Request r;
  logAccess(logger, r);  // warm the thread's buffer
  // Read after the first entry, so what that entry allocates isn't counted.
  const uint64_t before = g_allocs.load();
  for (auto _ : state) logAccess(logger, r);
  // A growth of 3000 over 1000 iterations would show as 3 per entry.
  state.counters["allocs/entry"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_AccessEntryJSON(benchmark::State& state) { runAccess(state, accessLogger(NewJSONEncoder({}))); }
BENCHMARK(BM_AccessEntryJSON);

void BM_AccessEntryConsole(benchmark::State& state) {
  EncoderConfig c;
  c.level_form = LevelForm::kColor;
  c.time_form = TimeFormNamed("wall_milli", false);
  runAccess(state, accessLogger(NewConsoleEncoder(c)));
}
BENCHMARK(BM_AccessEntryConsole);

void BM_AccessEntryJSONParallel(benchmark::State& state) {
  // A static local is initialised once even when the four threads arrive together, so they all log
  // through one shared logger, each with its own Request. A count taken by one thread would
  // include the allocations of the others.
  static const Logger logger = accessLogger(NewJSONEncoder({}));
  const Request r;
  for (auto _ : state) logAccess(logger, r);
}
BENCHMARK(BM_AccessEntryJSONParallel)->Threads(4);

void BM_DisabledLevel(benchmark::State& state) {
  const Logger logger = accessLogger(NewJSONEncoder({}));
  const Request r;
  const uint64_t before = g_allocs.load();
  // Debug is below the core's kInfo level, but the two fields are built before the call, so their
  // cost is part of the result.
  for (auto _ : state) logger.Debug("not written", String("uri", r.uri), Int("status", 200));
  state.counters["allocs/entry"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DisabledLevel);

}  // namespace
}  // namespace ferni::lib::log
