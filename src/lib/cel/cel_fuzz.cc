// libFuzzer target: parsing, checking, planning and evaluating arbitrary
// text must end in a value or an error, never a crash or a hang. The env
// also has what embedders add: an object variable, a global macro that
// rewrites host(...) into a call on it, and a decorator that prepares such
// calls when their data is constant.
//
// Seeds: src/lib/cel/fuzz_corpus/ (one expression per file).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace {

using namespace ferni::lib::cel;

// Feeds each input through parse, an unchecked plan and its evaluation, then check, and last a
// plan and evaluation of the checked tree without and with Optimize. A parse or check failure ends
// the run, while a failed plan is just skipped. The env and the variables are function-local
// statics, built once and shared by later inputs. The host matcher compares with the same fixed
// name that this object's host field returns.
struct Req final : ObjectValue {
  std::string_view typeName() const override { return "fuzz.Req"; }
  Value field(std::string_view name) const override {
    if (name == "host") return Value::String("a.example");
    return ObjectValue::field(name);
  }
  bool hasField(std::string_view name) const override { return name == "host"; }
};

// Tests for a string before reading the text, because lists in unchecked trees may mix types: [1,
// 'a.example'] gives true, an empty list false.
bool hostIn(const Value& hosts) {
  for (const Value& h : hosts.list())
    if (h.isString() && h.str() == "a.example") return true;
  return false;
}

Library hostLibrary() {
  FunctionDecl fn;
  fn.name = "host_match";
  fn.overloads.push_back(OverloadDecl::Global(
      "host_match", {Type::Object("fuzz.Req"), Type::List(Type::String())}, Type::Bool()));
  fn.binding = [](std::span<const Value> a, EvalContext&) -> Value { return Value::Bool(hostIn(a[1])); };
  // Turns host('a', 'b') into host_match(req, ['a', 'b']), so the env must declare req.
  Macro macro = Macro::GlobalVarArg("host", [](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.empty()) return h.error(-1, "host requires an argument");
    std::vector<ExprPtr> call;
    call.push_back(h.newIdent("req"));
    call.push_back(h.newList(std::move(args)));
    return h.newCall("host_match", std::move(call));
  });
  // Works out the answer at planning when the list is a constant node and puts it into a call that
  // keeps just the first argument. Nodes that do not qualify go back unchanged.
  Decorator dec = [](NodePtr node) -> ferni::lib::Result<NodePtr> {
    if (node->kind() != Node::Kind::kCall) return node;
    auto* call = static_cast<CallNode*>(node.get());
    // The size test keeps args()[1] in bounds, and the kind test below must pass before the cast
    // to ConstNode.
    if (call->overloadId() != "host_match" || call->args().size() != 2) return node;
    if (call->args()[1]->kind() != Node::Kind::kConst) return node;
    // Must run before pop_back, which drops the node that holds the list.
    bool match = hostIn(static_cast<const ConstNode&>(*call->args()[1]).value());
    int64_t id = call->id();
    std::vector<NodePtr> args = call->releaseArgs();
    args.pop_back();
    return NodePtr(CallNode::Make(id, "host_match", "host_match_opt", std::move(args),
                                  [match](std::span<const Value>, EvalContext&) { return Value::Bool(match); }));
  };
  return Library{{GlobalMacro(macro), Function(fn)}, {CustomDecorator(dec)}};
}

const std::shared_ptr<const Env>& env() {
  static const std::shared_ptr<const Env> kEnv = [] {
    auto e = Env::New({Variable("i", Type::Int()), Variable("s", Type::String()), Variable("d", Type::Dyn()),
                       Variable("l", Type::List(Type::Int())), Variable("m", Type::Map(Type::String(), Type::Dyn())),
                       Variable("req", Type::Object("fuzz.Req")), ObjectType({"fuzz.Req", true, true}),
                       UseLibrary(hostLibrary()), Strings(), Bindings(), Lists(), Math()});
    // A failure here comes from the declarations and not from the input, so the process stops at
    // once.
    if (!e.ok()) std::abort();
    return *e;
  }();
  return kEnv;
}

const MapActivation& vars() {
  // The variables borrow a pointer to this object, so it is a static too and is set up before
  // them.
  static const Req kReq;
  static const MapActivation kVars = [] {
    MapActivation a;
    a.set("i", Value::Int(3))
        .set("s", Value::String("héllo wörld"))
        .set("d", Value::List({Value::Int(1), Value::String("x")}))
        .set("l", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)}))
        .set("m", Value::Map({{Value::String("a"), Value::Double(1.5)}, {Value::String("b"), Value::Null()}}))
        .set("req", Value::BorrowedObject(&kReq));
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
  // Moves the parsed tree away, so the unchecked run above has to come first.
  auto checked = env()->check(std::move(*parsed));
  if (!checked.ok()) return 0;
  (void)checked->resultType().name();
  size_t nodes = 0;
  VisitExpr(*checked->root, [&](const Expr&) { ++nodes; });
  for (bool optimize : {false, true}) {
    // The limit turns long loops into an error instead of a hang.
    std::vector<ProgramOption> opts{CostLimit(20000)};
    if (optimize) opts.push_back(Optimize());
    auto prg = env()->program(*checked, opts);
    // Optimize can refuse what the plain pass accepts, such as a bad constant pattern, so a
    // failure moves on to the next pass.
    if (!prg.ok()) continue;
    Value v = prg->eval(vars());
    (void)v.debugString();
    (void)v.debugString(40);
  }
  return 0;
}
