/*
 * Rewrites macro calls into ordinary expression trees during parsing. The list macros become a
 * comprehension: an accumulator gets a start value, the step updates it per element while the loop
 * condition holds, and a result expression reads it at the end. Expanders build nodes through
 * MacroHelper and move the caller's target and arguments into them. MacroRegistry chooses the
 * expander by name, argument count and call form.
 */
#include "lib/cel/macros.h"

namespace ferni::lib::cel {

std::string Macro::key() const {
  return name + ":" + (arg_count == kVarArg ? std::string("*") : std::to_string(arg_count)) + ":" +
         (receiver ? "r" : "g");
}

void MacroRegistry::add(Macro m) {
  for (auto& x : macros_) {
    if (x.key() == m.key()) {
      x = std::move(m);
      return;
    }
  }
  macros_.push_back(std::move(m));
}

const Macro* MacroRegistry::find(std::string_view name, size_t arg_count, bool receiver) const {
  const Macro* var = nullptr;
  for (const auto& m : macros_) {
    if (m.name != name || m.receiver != receiver) continue;
    if (m.arg_count == static_cast<int>(arg_count)) return &m;
    // A variadic match is just remembered, since an exact one may still follow in the list.
    if (m.arg_count == Macro::kVarArg) var = &m;
  }
  return var;
}

namespace {

// The loop variable of a comprehension macro: a plain identifier.
bool loopVar(MacroHelper& h, const ExprPtr& arg, std::string& name) {
  if (!arg || arg->kind != ExprKind::kIdent) {
    h.error(arg ? arg->pos : h.callPos(), "argument must be a simple name");
    return false;
  }
  name = arg->name;
  return true;
}

// Builds a new node for each use, because a node has a single owner and its own ID.
ExprPtr accu(MacroHelper& h) { return h.newIdent(std::string(kAccuVar)); }

// Starts at true and computes accu && predicate, so an empty range gives true. In CEL
// @not_strictly_false is false just for a false argument: the loop stops at the first false, but
// an error in the accumulator does not end it, and a later false can still decide the result.
ExprPtr expandAll(MacroHelper& h, ExprPtr& target, std::vector<ExprPtr>& args) {
  std::string v;
  if (!loopVar(h, args[0], v)) return nullptr;
  std::vector<ExprPtr> nsf;
  nsf.push_back(accu(h));
  ExprPtr cond = h.newCall("@not_strictly_false", std::move(nsf));
  std::vector<ExprPtr> and_args;
  and_args.push_back(accu(h));
  and_args.push_back(std::move(args[1]));
  ExprPtr step = h.newCall("_&&_", std::move(and_args));
  return h.newComprehension(v, std::move(target), std::string(kAccuVar), h.newConst(Value::Bool(true)),
                            std::move(cond), std::move(step), accu(h));
}

// Mirrors expandAll(): it starts at false, so an empty range gives false, and the negated
// accumulator in the condition ends the loop at the first true.
ExprPtr expandExists(MacroHelper& h, ExprPtr& target, std::vector<ExprPtr>& args) {
  std::string v;
  if (!loopVar(h, args[0], v)) return nullptr;
  std::vector<ExprPtr> not_args;
  not_args.push_back(accu(h));
  std::vector<ExprPtr> nsf;
  nsf.push_back(h.newCall("!_", std::move(not_args)));
  ExprPtr cond = h.newCall("@not_strictly_false", std::move(nsf));
  std::vector<ExprPtr> or_args;
  or_args.push_back(accu(h));
  or_args.push_back(std::move(args[1]));
  ExprPtr step = h.newCall("_||_", std::move(or_args));
  return h.newComprehension(v, std::move(target), std::string(kAccuVar), h.newConst(Value::Bool(false)),
                            std::move(cond), std::move(step), accu(h));
}

// Counts the matches and compares the count with 1. The constant true condition lets the loop
// visit the whole range: for [1, 2, 2] and x == 2 the count goes 0, 1, 2, and 2 == 1 is false.
ExprPtr expandExistsOne(MacroHelper& h, ExprPtr& target, std::vector<ExprPtr>& args) {
  std::string v;
  if (!loopVar(h, args[0], v)) return nullptr;
  std::vector<ExprPtr> add;
  add.push_back(accu(h));
  add.push_back(h.newConst(Value::Int(1)));
  std::vector<ExprPtr> tern;
  tern.push_back(std::move(args[1]));
  tern.push_back(h.newCall("_+_", std::move(add)));
  tern.push_back(accu(h));
  ExprPtr step = h.newCall("_?_:_", std::move(tern));
  std::vector<ExprPtr> eq;
  eq.push_back(accu(h));
  eq.push_back(h.newConst(Value::Int(1)));
  return h.newComprehension(v, std::move(target), std::string(kAccuVar), h.newConst(Value::Int(0)),
                            h.newConst(Value::Bool(true)), std::move(step), h.newCall("_==_", std::move(eq)));
}

// accu + [elem]
ExprPtr appendStep(MacroHelper& h, ExprPtr elem) {
  std::vector<ExprPtr> one;
  one.push_back(std::move(elem));
  std::vector<ExprPtr> add;
  add.push_back(accu(h));
  add.push_back(h.newList(std::move(one)));
  return h.newCall("_+_", std::move(add));
}

ExprPtr expandMap(MacroHelper& h, ExprPtr& target, std::vector<ExprPtr>& args) {
  std::string v;
  if (!loopVar(h, args[0], v)) return nullptr;
  ExprPtr step;
  // With three arguments args[1] is a filter and args[2] the new element: [1, 2, 3].map(x, x > 1,
  // x * 10) goes through [], [20], [20, 30]. A rejected element leaves the accumulator as it was.
  if (args.size() == 3) {
    std::vector<ExprPtr> tern;
    tern.push_back(std::move(args[1]));
    tern.push_back(appendStep(h, std::move(args[2])));
    tern.push_back(accu(h));
    step = h.newCall("_?_:_", std::move(tern));
  } else {
    step = appendStep(h, std::move(args[1]));
  }
  return h.newComprehension(v, std::move(target), std::string(kAccuVar), h.newList({}),
                            h.newConst(Value::Bool(true)), std::move(step), accu(h));
}

ExprPtr expandFilter(MacroHelper& h, ExprPtr& target, std::vector<ExprPtr>& args) {
  std::string v;
  if (!loopVar(h, args[0], v)) return nullptr;
  std::vector<ExprPtr> tern;
  tern.push_back(std::move(args[1]));
  tern.push_back(appendStep(h, h.newIdent(v)));
  tern.push_back(accu(h));
  ExprPtr step = h.newCall("_?_:_", std::move(tern));
  return h.newComprehension(v, std::move(target), std::string(kAccuVar), h.newList({}),
                            h.newConst(Value::Bool(true)), std::move(step), accu(h));
}

ExprPtr expandHas(MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) {
  Expr& a = *args[0];
  // The argument has to be a field select: a["b"] is a call, and a nested has() has already become
  // a test-only select, so both are refused.
  if (a.kind != ExprKind::kSelect || a.test_only) return h.error(a.pos, "invalid argument to has() macro");
  return h.newSelect(std::move(a.target), a.name, true, a.pos);
}

}  // namespace

std::vector<Macro> StandardMacros() {
  return {
      Macro::Global("has", 1, expandHas),
      Macro::Receiver("all", 2, expandAll),
      Macro::Receiver("exists", 2, expandExists),
      Macro::Receiver("exists_one", 2, expandExistsOne),
      Macro::Receiver("map", 2, expandMap),
      Macro::Receiver("map", 3, expandMap),
      Macro::Receiver("filter", 2, expandFilter),
  };
}

// The parser matches the dotted name by joining the receiver cel and the method bind. cel.bind(x,
// 2, x + x) puts 2 in the accumulator x and yields the body, 4.
std::vector<Macro> BindMacros() {
  return {Macro::Global("cel.bind", 3, [](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    std::string v;
    if (!args[0] || args[0]->kind != ExprKind::kIdent) return h.error(args[0]->pos, "cel.bind() variable must be a simple name");
    v = args[0]->name;
    // No iterations: the accumulator is the bound variable, the result the body.
    return h.newComprehension("#unused", h.newList({}), v, std::move(args[1]), h.newConst(Value::Bool(false)),
                              h.newIdent(v), std::move(args[2]));
  })};
}

}  // namespace ferni::lib::cel
