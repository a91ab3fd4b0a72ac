// Cost of building error and log messages.
#include <benchmark/benchmark.h>

#include "lib/base/format.h"

namespace {

using ferni::lib::Errorf;
using ferni::lib::Error;
using ferni::lib::Sprintf;

// Three benchmarks each build one message per iteration from fixed inputs: mixed text, an error
// that wraps another, and a double. Each result is a new object handed to DoNotOptimize, so the
// work can't be removed and its destruction is timed too.
void BM_SprintfMixed(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Sprintf("loading module '%s': position %d: %q", "http.handlers.reverse_proxy", 3, "a\"b");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfMixed);

void BM_ErrorfWrap(benchmark::State& state) {
  // Made once, so the loop times the wrapping and not the making of the cause.
  Error cause("connection refused");
  for (auto _ : state) {
    Error e = Errorf("dialing upstream %s: %w", "127.0.0.1:8080", cause);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ErrorfWrap);

void BM_SprintfFloat(benchmark::State& state) {
  double v = 1234.5678;
  for (auto _ : state) {
    std::string s = Sprintf("%v", v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfFloat);

}  // namespace
