// Cost of choosing a route: a list of 100 sites, each a route matched by its
// host and, inside it, 50 path patterns, walked the way the server walks
// routes for every request. Reports the time per request and the heap
// allocations per request (the counter "allocs"), which must stay zero.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ferni/context.h"
#include "lib/base/count_allocations_test_util.h"
#include "lib/base/format.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "modules/fernihttp/matchers/header.h"
#include "modules/fernihttp/matchers/host.h"
#include "modules/fernihttp/matchers/method.h"
#include "modules/fernihttp/matchers/path.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/route.h"

namespace {

using namespace ferni;
using namespace ferni::fernihttp;

constexpr int kSites = 100, kPaths = 50;

template <class M>
MatcherRef ref(std::shared_ptr<M> m) {
  MatcherRef r;
  r.with_error = m.get();
  r.plain = m.get();
  r.module = std::move(m);
  return r;
}

std::string pathPattern(int i) {
  switch (i % 5) {
    case 0: return lib::Sprintf("/api/v%d/*", i);
    case 1: return lib::Sprintf("*.ext%d", i);
    case 2: return lib::Sprintf("/static/%d/*/img", i);
    case 3: return lib::Sprintf("*/section%d/*", i);
    default: return lib::Sprintf("/exact/page%d", i);
  }
}

struct Routes {
  Context ctx;
  std::vector<MatcherSets> sites;  // host of each site
  std::vector<MatcherSets> paths;  // path routes inside a site

  Routes() {
    for (int i = 0; i < kSites; ++i) {
      auto host = std::make_shared<matchers::MatchHost>();
      host->hosts = {lib::Sprintf("site%d.example.com", i), lib::Sprintf("www.site%d.example.com", i)};
      (void)host->Provision(ctx);
      MatcherSets s;
      s.sets.emplace_back().matchers.push_back(ref(host));
      sites.push_back(std::move(s));
    }
    for (int i = 0; i < kPaths; ++i) {
      auto path = std::make_shared<matchers::MatchPath>();
      path->patterns = {pathPattern(i)};
      (void)path->Provision(ctx);
      auto method = std::make_shared<matchers::MatchMethod>();
      method->methods = {"GET", "HEAD"};
      auto header = std::make_shared<matchers::MatchHeader>();
      header->fields["Accept"] = std::vector<std::string>{"*html*", "*/*"};
      MatcherSets s;
      MatcherSet& set = s.sets.emplace_back();
      set.matchers.push_back(ref(path));
      set.matchers.push_back(ref(method));
      set.matchers.push_back(ref(header));
      paths.push_back(std::move(s));
    }
  }
};

// The index of the first route of list that matches, or -1.
int firstMatch(std::vector<MatcherSets>& list, lib::http::Request& r) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].AnyMatch(r)) return static_cast<int>(i);
  return -1;
}

void run(benchmark::State& state, const std::string& host, const std::string& target) {
  Routes routes;
  lib::http::Request r;
  r.method = "GET";
  r.host = host;
  r.request_uri = target;
  (void)lib::http::ParseRequestURIInto(target, r.url);
  r.header.Add("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
  r.header.Add("User-Agent", "bench");
  RequestStateHandle st(r);
  int site = 0, path = 0;
  size_t allocs = 0;
  for (auto _ : state) {
    allocs += testing::AllocationsOf([&] {
      site = firstMatch(routes.sites, r);
      path = firstMatch(routes.paths, r);
    });
    benchmark::DoNotOptimize(site);
    benchmark::DoNotOptimize(path);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetLabel(lib::Sprintf("site %d, path route %d", site, path));
}

// The last site and the last path route: every matcher is asked.
void BM_RouteChoiceWorstCase(benchmark::State& state) {
  run(state, "www.site99.example.com:8080", "/exact/page49");
}
BENCHMARK(BM_RouteChoiceWorstCase);

// A site in the middle, a prefix pattern near the start.
void BM_RouteChoiceTypical(benchmark::State& state) { run(state, "site42.example.com", "/api/v5/users/17"); }
BENCHMARK(BM_RouteChoiceTypical);

// No site matches: the whole host list is walked for nothing.
void BM_RouteChoiceNoSite(benchmark::State& state) { run(state, "unknown.example.org", "/nothing/here"); }
BENCHMARK(BM_RouteChoiceNoSite);

}  // namespace
