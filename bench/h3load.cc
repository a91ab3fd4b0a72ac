// A small HTTP/3 load generator on the client transport: C connections,
// each with M requests in flight, for a duration or a number of requests;
// reports requests/s and MB/s of response bodies.
//
//   h3load [-t THREADS] [-c CONNECTIONS] [-m STREAMS] [-D SECONDS | -n REQUESTS] [-k] URL
//
// -k accepts any server certificate. Output lines (parsed by bench/http/h3):
//   finished in 10.00s, 12345.67 req/s, 12.34MB/s
//   requests: 123456 total, 123450 succeeded, 6 failed
//   status codes: 123450 2xx, 0 3xx, 0 4xx, 0 5xx
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/http/client/h3_transport.h"

namespace http = ferni::lib::http;
namespace async = ferni::lib::async;

namespace {

struct Counts {
  std::atomic<uint64_t> started{0}, ok{0}, failed{0}, bytes{0};
  std::atomic<uint64_t> status[6] = {};
  std::atomic<bool> told{false};

  // The first failure is shown; the rest are only counted.
  void Failed(const ferni::lib::Error& err) {
    failed.fetch_add(1);
    if (!told.exchange(true)) std::fprintf(stderr, "h3load: %s\n", err.message().c_str());
  }
};

struct Plan {
  std::string url;
  uint64_t total = 0;  // zero: until the deadline
  async::Clock::time_point deadline;
};

// One stream's loop: a request after another on the connection's transport.
async::Task<void> worker(std::shared_ptr<http::H3Transport> t, const Plan& plan, Counts& counts) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (plan.total ? counts.started.fetch_add(1) >= plan.total : async::Clock::now() >= plan.deadline) co_return;
    if (!plan.total) counts.started.fetch_add(1);
    auto req = http::NewRequest("GET", plan.url);
    if (!req.ok()) {
      counts.Failed(req.error());
      co_return;
    }
    auto resp = co_await t->RoundTrip(*req);
    if (!resp.ok()) {
      counts.Failed(resp.error());
      continue;
    }
    uint64_t got = 0;
    ferni::lib::Error broken;
    for (;;) {
      auto n = co_await (*resp)->body->Read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) {
        if (!Is(n.error(), ferni::lib::ErrEOF())) broken = n.error();
        break;
      }
      got += *n;
    }
    counts.bytes.fetch_add(got);
    const int code = (*resp)->status_code;
    counts.status[code / 100 < 6 ? code / 100 : 0].fetch_add(1);
    if (broken) {
      counts.Failed(broken);
    } else {
      counts.ok.fetch_add(1);
    }
  }
}

void usage() {
  std::fprintf(stderr, "usage: h3load [-t THREADS] [-c CONNECTIONS] [-m STREAMS] [-D SECONDS | -n REQUESTS] [-k] URL\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 1, conns = 1, streams = 1;
  double seconds = 0;
  Plan plan;
  bool insecure = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-t") {
      threads = std::strtoul(next(), nullptr, 10);
    } else if (a == "-c") {
      conns = std::strtoul(next(), nullptr, 10);
    } else if (a == "-m") {
      streams = std::strtoul(next(), nullptr, 10);
    } else if (a == "-D") {
      seconds = std::strtod(next(), nullptr);
    } else if (a == "-n") {
      plan.total = std::strtoull(next(), nullptr, 10);
    } else if (a == "-k") {
      insecure = true;
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else {
      plan.url = a;
    }
  }
  if (plan.url.empty() || threads == 0 || conns == 0 || streams == 0 || (seconds <= 0 && plan.total == 0)) usage();

  async::Runtime rt(async::RuntimeOptions{threads, 2});
  // One transport per connection, so each holds exactly one QUIC connection.
  std::vector<std::shared_ptr<http::H3Transport>> transports;
  for (std::size_t c = 0; c < conns; ++c) {
    http::H3TransportOptions o;
    o.tls.insecure_skip_verify = insecure;
    o.max_conns_per_host = 1;
    o.disable_compression = true;
    auto t = http::H3Transport::New(std::move(o));
    if (!t.ok()) {
      std::fprintf(stderr, "h3load: %s\n", t.error().message().c_str());
      return 1;
    }
    transports.push_back(std::move(*t));
  }
  Counts counts;
  const auto start = async::Clock::now();
  plan.deadline = start + std::chrono::duration_cast<async::Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<void>> running;
  for (std::size_t c = 0; c < conns; ++c)
    for (std::size_t s = 0; s < streams; ++s)
      running.push_back(async::SpawnFuture(rt.LoopAt(c % threads).Executor(), worker(transports[c], plan, counts)));
  for (auto& f : running) f.get();
  const double took = std::chrono::duration<double>(async::Clock::now() - start).count();
  for (auto& t : transports) t->Close();
  transports.clear();
  rt.Stop();
  rt.Join();

  const uint64_t done = counts.ok + counts.failed;
  std::printf("finished in %.2fs, %.2f req/s, %.2fMB/s\n", took, counts.ok / took, counts.bytes / took / 1e6);
  std::printf("requests: %llu total, %llu succeeded, %llu failed\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(counts.ok.load()), static_cast<unsigned long long>(counts.failed.load()));
  std::printf("status codes: %llu 2xx, %llu 3xx, %llu 4xx, %llu 5xx\n",
              static_cast<unsigned long long>(counts.status[2].load()),
              static_cast<unsigned long long>(counts.status[3].load()),
              static_cast<unsigned long long>(counts.status[4].load()),
              static_cast<unsigned long long>(counts.status[5].load()));
  return counts.ok > 0 ? 0 : 1;
}
