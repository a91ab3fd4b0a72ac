// libFuzzer target: parsing, checking, planning and evaluating arbitrary
// text must end in a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace {

using namespace ferni::lib::cel;

const std::shared_ptr<const Env>& env() {
  static const std::shared_ptr<const Env> kEnv = [] {
    auto e = Env::New({Variable("i", Type::Int()), Variable("s", Type::String()), Variable("d", Type::Dyn()),
                       Variable("l", Type::List(Type::Int())), Variable("m", Type::Map(Type::String(), Type::Dyn())),
                       Strings(), Bindings(), Lists(), Math()});
    if (!e.ok()) std::abort();
    return *e;
  }();
  return kEnv;
}

const MapActivation& vars() {
  static const MapActivation kVars = [] {
    MapActivation a;
    a.set("i", Value::Int(3))
        .set("s", Value::String("héllo wörld"))
        .set("d", Value::List({Value::Int(1), Value::String("x")}))
        .set("l", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)}))
        .set("m", Value::Map({{Value::String("a"), Value::Double(1.5)}, {Value::String("b"), Value::Null()}}));
    return a;
  }();
  return kVars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = env()->parse(text);
  if (!parsed.ok()) return 0;
  // Unchecked trees plan and evaluate too.
  if (auto raw = env()->program(*parsed, {CostLimit(20000)}); raw.ok()) (void)raw->eval(vars());
  auto checked = env()->check(std::move(*parsed));
  if (!checked.ok()) return 0;
  (void)checked->resultType().name();
  for (bool optimize : {false, true}) {
    std::vector<ProgramOption> opts{CostLimit(20000)};
    if (optimize) opts.push_back(Optimize());
    auto prg = env()->program(*checked, opts);
    if (!prg.ok()) continue;
    Value v = prg->eval(vars());
    (void)v.debugString();
  }
  return 0;
}
