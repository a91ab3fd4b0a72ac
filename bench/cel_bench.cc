// Cost of evaluating a planned expression per request: a typical route
// condition over variables handed out by a resolver.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace {

using namespace ferni::lib::cel;

// Serves request fields without copying them: the texts outlive the
// evaluation.
class RequestVars final : public Activation {
 public:
  std::string path = "/api/v1/items/42";
  std::string method = "GET";
  std::string host = "service.internal.example.com";
  bool resolve(std::string_view name, Value& out) const override {
    if (name == "req_path") out = Value::BorrowedString(path);
    else if (name == "method") out = Value::BorrowedString(method);
    else if (name == "host") out = Value::BorrowedString(host);
    else return false;
    return true;
  }
};

Program plan(const char* text) {
  auto env = Env::New({Variable("req_path", Type::String()), Variable("method", Type::String()),
                       Variable("host", Type::String()), Strings()});
  auto ast = (*env)->compile(text);
  if (!ast.ok()) std::abort();
  auto prg = (*env)->program(*ast, {Optimize()});
  if (!prg.ok()) std::abort();
  return *prg;
}

void BM_RouteExpression(benchmark::State& state) {
  Program prg = plan(R"(req_path.startsWith("/api") && method in ["GET","HEAD"] && size(host) < 100)");
  RequestVars vars;
  for (auto _ : state) {
    Value v = prg.eval(vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RouteExpression);

void BM_RegexAndMacro(benchmark::State& state) {
  Program prg = plan(R"(req_path.matches("^/api/v[0-9]+/") && ["a", "b", "c"].exists(x, host.startsWith(x)) == false)");
  RequestVars vars;
  for (auto _ : state) {
    Value v = prg.eval(vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RegexAndMacro);

void BM_CompileAndPlan(benchmark::State& state) {
  for (auto _ : state) {
    Program prg = plan(R"(req_path.startsWith("/api") && method in ["GET","HEAD"] && size(host) < 100)");
    benchmark::DoNotOptimize(prg);
  }
}
BENCHMARK(BM_CompileAndPlan);

}  // namespace
