// Cost of the per-request placeholder work: making a replacer, adding the
// request's provider and static values, and substituting configured texts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ferni/replacer.h"

namespace {

using ferni::kEmptyReplacer;
using ferni::PlaceholderValue;
using ferni::Replacer;

// Times the steps of a replacer's life: making it, adding a provider and values, filling texts and
// looking up single names. addRequestProvider resolves the host and path from these two constants,
// and Set supplies fixed values beside it. Except for BM_ReplaceNoBraceString, the substitution
// benchmarks pass a scratch string that lives across iterations, so its capacity can be used
// again.
const std::string kHost = "example.com";
const std::string kPath = "/api/v1/items";

// Registers a callback that answers with views of kHost and kPath, which works because both live
// as long as the program. It returns nullopt for a name it doesn't know, whether the prefix or the
// rest differs.
void addRequestProvider(Replacer& r) {
  const std::string* host = &kHost;
  const std::string* path = &kPath;
  r.Map([host, path](std::string_view name) -> std::optional<PlaceholderValue> {
    if (!name.starts_with("http.request.")) return std::nullopt;
    // "http.request." is 13 characters long, so "http.request.uri.path" leaves "uri.path".
    name.remove_prefix(13);
    if (name == "host") return PlaceholderValue::View(*host);
    if (name == "uri.path") return PlaceholderValue::View(*path);
    return std::nullopt;
  });
}

void BM_ConstructReplacer(benchmark::State& state) {
  for (auto _ : state) {
    Replacer r;
    // Passing the address makes the otherwise unused object count as used, so its construction
    // stays in the loop.
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_ConstructReplacer);

void BM_NewReplacerShared(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ferni::NewReplacer());
}
BENCHMARK(BM_NewReplacerShared);

void BM_ReplaceNoBraceView(benchmark::State& state) {
  Replacer r;
  const std::string input = "a configured header value without placeholders";
  std::string scratch;
  // The same text as in BM_ReplaceNoBraceString, so the two differ only in the overload called.
  for (auto _ : state) benchmark::DoNotOptimize(r.ReplaceAll(input, "", scratch));
}
BENCHMARK(BM_ReplaceNoBraceView);

void BM_ReplaceNoBraceString(benchmark::State& state) {
  Replacer r;
  const std::string input = "a configured header value without placeholders";
  for (auto _ : state) benchmark::DoNotOptimize(r.ReplaceAll(input, ""));
}
BENCHMARK(BM_ReplaceNoBraceString);

void BM_ReplaceRequestValues(benchmark::State& state) {
  Replacer r;
  addRequestProvider(r);
  r.Set("http.vars.upstream", "10.0.0.1:8080");
  const std::string input = "https://{http.request.host}{http.request.uri.path}?via={http.vars.upstream}&os={system.os}";
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(r.ReplaceAll(input, "", scratch));
}
BENCHMARK(BM_ReplaceRequestValues);

// A whole request's share: make, add the provider, set a few values, fill
// three configured texts, drop.
void BM_RequestCycle(benchmark::State& state) {
  // Outside the loop, unlike the replacer, so only the replacer is made anew for each request.
  std::string scratch;
  for (auto _ : state) {
    Replacer r;
    addRequestProvider(r);
    r.Set("http.response.status", 200);
    r.Set("http.regexp.1", "items");
    benchmark::DoNotOptimize(r.ReplaceAll("{http.request.host}", "", scratch));
    // The value set above turns this into "X-Upstream-items".
    benchmark::DoNotOptimize(r.ReplaceKnown("X-Upstream-{http.regexp.1}", "", scratch));
    benchmark::DoNotOptimize(r.ReplaceAll("plain value", "", scratch));
  }
}
BENCHMARK(BM_RequestCycle);

void BM_GetStatic(benchmark::State& state) {
  Replacer r(kEmptyReplacer);
  // Stores v0 to v15, so the lookup of v7 has fifteen other names beside it.
  for (int i = 0; i < 16; ++i) r.Set("http.vars.v" + std::to_string(i), i);
  for (auto _ : state) benchmark::DoNotOptimize(r.Get("http.vars.v7"));
}
BENCHMARK(BM_GetStatic);

void BM_GetEnv(benchmark::State& state) {
  // The last argument replaces a value already in the environment, so the lookup finds the same
  // text on each run.
  setenv("FERNI_BENCH_VAR", "value", 1);
  Replacer r;
  for (auto _ : state) benchmark::DoNotOptimize(r.Get("env.FERNI_BENCH_VAR"));
}
BENCHMARK(BM_GetEnv);

void BM_FileRepeated(benchmark::State& state) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array, and the
  // placeholder can be built only after that call.
  char path[] = "/tmp/ferni-replacer-bench-XXXXXX";
  int fd = mkstemp(path);
  // The text is 10 bytes with its newline; a shorter write counts as a failure.
  if (fd < 0 || write(fd, "motd text\n", 10) != 10) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  Replacer r;
  const std::string ph = std::string("{file.") + path + "}";
  // Names the same file three times, so each call has to resolve it repeatedly.
  const std::string input = ph + " " + ph + " " + ph;
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(r.ReplaceAll(input, "", scratch));
  // Comes after the loop because the placeholder refers to the file by its path.
  unlink(path);
}
BENCHMARK(BM_FileRepeated);

}  // namespace
