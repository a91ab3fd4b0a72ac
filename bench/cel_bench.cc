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
    // The value refers to this object's string, so the object has to stay alive and unchanged
    // while a result is in use. A name that is none of the three returns false and leaves out
    // untouched.
    if (name == "req_path") out = Value::BorrowedString(path);
    else if (name == "method") out = Value::BorrowedString(method);
    else if (name == "host") out = Value::BorrowedString(host);
    else return false;
    return true;
  }
};

// Builds an environment with the three request variables, then compiles and plans the text in it.
// A text that fails either step ends the process, so no benchmark times a broken expression.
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
  // Planned before the loop, so only evaluation is timed. All three operands are true for
  // RequestVars: the path starts with /api, GET is in the list and the host has 28 characters. No
  // operand can therefore cut the && chain short.
  Program prg = plan(R"(req_path.startsWith("/api") && method in ["GET","HEAD"] && size(host) < 100)");
  RequestVars vars;
  for (auto _ : state) {
    Value v = prg.eval(vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RouteExpression);

void BM_RegexAndMacro(benchmark::State& state) {
  // The path matches the pattern through "/api/v1/", so the right side is needed as well. The host
  // starts with "s", so exists finds nothing in a, b or c and has to try all three; the comparison
  // with false then makes the result true.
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
    // Planning is inside the loop here, so each iteration pays for a new environment, the compile,
    // the plan and their destruction.
    Program prg = plan(R"(req_path.startsWith("/api") && method in ["GET","HEAD"] && size(host) < 100)");
    benchmark::DoNotOptimize(prg);
  }
}
BENCHMARK(BM_CompileAndPlan);

// A matcher function as an embedder builds it: a global macro rewrites
// host('a', 'b') into a call on the request object, and a plan-time
// decorator replaces that call by a prepared one since its data is constant.
struct Request final : ObjectValue {
  // Second in the list of the first host() call below and absent from that of the second.
  std::string host = "b.example";
  std::string_view typeName() const override { return "bench.Request"; }
};

void BM_DecoratedMatcherCall(benchmark::State& state) {
  Type req = Type::Object("bench.Request");
  FunctionDecl fn;
  fn.name = "host_match";
  fn.overloads.push_back(OverloadDecl::Global("host_match", {req, Type::List(Type::String())}, Type::Bool()));
  // Moves the arguments into one list behind the identifier req: host('a.example', 'b.example')
  // becomes host_match(req, ['a.example', 'b.example']). The decorator relies on this order when
  // it looks for the list at index 1.
  Macro macro = Macro::GlobalVarArg("host", [](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    std::vector<ExprPtr> call;
    call.push_back(h.newIdent("req"));
    call.push_back(h.newList(std::move(args)));
    return h.newCall("host_match", std::move(call));
  });
  Decorator dec = [](NodePtr node) -> ferni::lib::Result<NodePtr> {
    auto* call = node->kind() == Node::Kind::kCall ? static_cast<CallNode*>(node.get()) : nullptr;
    // Any node that isn't a host_match call with a constant list goes back unchanged. The null
    // test comes first because call is null for other kinds of node, and the constant test makes
    // the cast to ConstNode below valid.
    if (!call || call->overloadId() != "host_match" || call->args()[1]->kind() != Node::Kind::kConst) return node;
    std::vector<std::string> hosts;
    // The texts are copied into strings of their own because the list node is dropped below, while
    // the new function keeps using them at evaluation.
    for (const Value& v : static_cast<const ConstNode&>(*call->args()[1]).value().list()) hosts.emplace_back(v.str());
    int64_t id = call->id();
    std::vector<NodePtr> args = call->releaseArgs();
    // Drops the list argument, so the prepared call evaluates req alone and finds it at a[0].
    args.pop_back();
    return NodePtr(CallNode::Make(id, "host_match", "host_match_opt", std::move(args),
                                  [hosts](std::span<const Value> a, EvalContext&) {
                                    const auto* r = a[0].objectAs<Request>();
                                    // For the first call "b.example" matches at the second
                                    // comparison. The second call compares only "c.example" and
                                    // returns false, which the expression negates, so both calls
                                    // run and the result is true.
                                    for (const auto& h : hosts)
                                      if (h == r->host) return Value::Bool(true);
                                    return Value::Bool(false);
                                  }));
  };
  auto env = Env::New({Variable("req", req), ObjectType({"bench.Request", true, false}),
                       UseLibrary(Library{{GlobalMacro(macro), Function(fn)}, {CustomDecorator(dec)}})});
  auto ast = (*env)->compile("host('a.example', 'b.example') && !host('c.example')");
  if (!ast.ok()) std::abort();
  auto prg = (*env)->program(*ast, {Optimize()});
  if (!prg.ok()) std::abort();
  Request r;
  // The activation borrows r, so r has to outlive the loop.
  VarActivation vars("req", Value::BorrowedObject(&r));
  for (auto _ : state) {
    Value v = prg->eval(vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecoratedMatcherCall);

// A pattern known only at evaluation: compiled (under its limits) each time.
void BM_DynamicRegex(benchmark::State& state) {
  // The pattern becomes "^/api/v[0-9]+/GET". The path continues with "items" after "/api/v1/", so
  // the result is false.
  Program prg = plan(R"(req_path.matches("^/api/v[0-9]+/" + method))");
  RequestVars vars;
  for (auto _ : state) {
    Value v = prg.eval(vars);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DynamicRegex);

}  // namespace
