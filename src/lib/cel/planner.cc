// Turns a (checked) syntax tree into evaluable nodes, folding constant
// literals and running decorators.
#include <map>

#include "lib/cel/env.h"
#include "lib/cel/interpreter.h"
#include "lib/cel/program.h"
#include "lib/cel/regex_limits.h"

namespace ferni::lib::cel {

// Everything an evaluation needs from planning, fixed once Env::program has filled it in. The env
// pointer is also a lifetime guard: call nodes in the tree hold raw pointers into its overload
// declarations.
struct Program::Impl {
  std::shared_ptr<const Env> env;
  NodePtr root;
  // Number of comprehension slots a frame must supply, two for each level of nesting.
  int slots = 0;
  uint64_t cost_limit = 0;
  size_t max_regex_size = 0;
  uint64_t max_regex_program = 0;
};

namespace {

// Consulted only for unchecked trees, where no checker reference marks a name as a type.
const std::map<std::string_view, std::string_view>& typeNames() {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"int", "int"},       {"uint", "uint"},   {"double", "double"},       {"bool", "bool"},
      {"string", "string"}, {"bytes", "bytes"}, {"list", "list"},           {"map", "map"},
      {"null_type", "null_type"}, {"type", "type"}, {"dyn", "dyn"},
      {"google.protobuf.Timestamp", "google.protobuf.Timestamp"},
      {"google.protobuf.Duration", "google.protobuf.Duration"}};
  return kNames;
}

// Plans one tree in a single pass. It keeps references to the environment, tree and options, so
// all three must outlive it.
class Planner {
 public:
  Planner(const Env& env, const Ast& ast, const PlanOptions& opts) : env_(env), ast_(ast), opts_(opts) {}

  // Builds a node, then folds it, then prepares its regex, then decorates it. Since build() calls
  // back here for the children, they are already in final form when their parent is folded or
  // decorated.
  Result<NodePtr> plan(const Expr& e) {
    Result<NodePtr> n = build(e);
    if (!n.ok()) return n;
    NodePtr node = std::move(*n);
    if (opts_.optimize) node = fold(std::move(node));
    // Must follow the planning of the arguments, because it looks for a pattern that is already a
    // constant node. A pattern that is refused here fails the whole plan.
    if (opts_.optimize) {
      Result<NodePtr> r = precompileRegex(std::move(node));
      if (!r.ok()) return r;
      node = std::move(*r);
    }
    for (const auto& d : opts_.decorators) {
      Result<NodePtr> r = d(std::move(node));
      if (!r.ok()) return r;
      node = std::move(*r);
      // Checked after each decorator, so the next one and the parent node never receive null.
      if (!node) return Error("a decorator returned no node");
    }
    return node;
  }

  int slots() const { return max_slots_; }

 private:
  struct Scope {
    std::string name;
    int slot;
    bool accu;
  };

  const Reference* ref(int64_t id) const {
    auto it = ast_.references.find(id);
    return it == ast_.references.end() ? nullptr : &it->second;
  }

  // Searches from the innermost scope outwards, so a nested comprehension's variable hides an
  // outer one of the same name. Returns -1 when the name is not a comprehension variable.
  int local(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (it->name == name) return it->slot;
    return -1;
  }

  Result<NodePtr> build(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst: return NodePtr(new ConstNode(e.id, e.constant));
      case ExprKind::kIdent: return ident(e, e.name);
      case ExprKind::kSelect: {
        // A reference on a select means the checker resolved the whole dotted name, so a.b.c
        // becomes one lookup and its operand is not planned.
        if (const Reference* r = ref(e.id)) return ident(e, r->name);
        Result<NodePtr> operand = plan(*e.target);
        if (!operand.ok()) return operand;
        return NodePtr(new SelectNode(e.id, std::move(*operand), e.name, e.test_only));
      }
      case ExprKind::kCall: return call(e);
      case ExprKind::kList: {
        std::vector<NodePtr> elems;
        for (const auto& a : e.args) {
          Result<NodePtr> n = plan(*a);
          if (!n.ok()) return n;
          elems.push_back(std::move(*n));
        }
        return NodePtr(new ListNode(e.id, std::move(elems)));
      }
      case ExprKind::kMap: {
        std::vector<NodePtr> keys, values;
        for (const auto& en : e.entries) {
          Result<NodePtr> k = plan(*en.key);
          if (!k.ok()) return k;
          Result<NodePtr> v = plan(*en.value);
          if (!v.ok()) return v;
          keys.push_back(std::move(*k));
          values.push_back(std::move(*v));
        }
        return NodePtr(new MapNode(e.id, std::move(keys), std::move(values)));
      }
      case ExprKind::kStruct: return Error("message construction is not supported: " + e.name + "{...}");
      case ExprKind::kComprehension: {
        // Range and initial value are planned before the scopes are pushed, so they see the outer
        // variables but not this comprehension's own.
        Result<NodePtr> range = plan(*e.iter_range);
        if (!range.ok()) return range;
        Result<NodePtr> init = plan(*e.accu_init);
        if (!init.ok()) return init;
        // Slots follow nesting depth: the outermost comprehension takes 0 and 1, one inside its
        // step takes 2 and 3, giving a maximum of 4. Comprehensions side by side reuse the same
        // pair.
        int accuSlot = depth_ * 2, iterSlot = depth_ * 2 + 1;
        ++depth_;
        max_slots_ = std::max(max_slots_, depth_ * 2);
        scopes_.push_back({e.accu_var, accuSlot, true});
        scopes_.push_back({e.iter_var, iterSlot, false});
        Result<NodePtr> cond = plan(*e.loop_cond);
        // A failure is carried along instead of returned at once, so that both pops and the depth
        // decrement below still run.
        Result<NodePtr> step = cond.ok() ? plan(*e.loop_step) : Result<NodePtr>(cond.error());
        // The iteration variable leaves scope before the result is planned; the accumulator stays
        // visible. The depth is still raised, so a comprehension within the result gets other
        // slots than this one.
        scopes_.pop_back();
        Result<NodePtr> result = step.ok() ? plan(*e.result) : Result<NodePtr>(step.error());
        scopes_.pop_back();
        --depth_;
        if (!result.ok()) return result;
        return NodePtr(new ComprehensionNode(e.id, iterSlot, accuSlot, std::move(*range), std::move(*init),
                                             std::move(*cond), std::move(*step), std::move(*result)));
      }
    }
    return Error("unknown expression kind");
  }

  Result<NodePtr> ident(const Expr& e, const std::string& name) {
    // Comprehension variables come first and so hide types and environment variables of the same
    // name.
    int slot = local(name);
    if (slot >= 0) return NodePtr(new LocalNode(e.id, slot));
    const Reference* r = ref(e.id);
    if (r && r->is_type) return NodePtr(new ConstNode(e.id, r->value));
    if (!ast_.checked) {
      auto it = typeNames().find(name);
      // A variable declared in the environment under a type's name wins over the type.
      if (it != typeNames().end() && !env_.variable(name)) return NodePtr(new ConstNode(e.id, Value::Type(it->second)));
    }
    std::string_view n = name;
    // The dot is removed only after the local lookup: .x does not match a comprehension variable
    // x, yet reads x from the activation.
    if (!n.empty() && n[0] == '.') n.remove_prefix(1);
    return NodePtr(new IdentNode(e.id, std::string(n)));
  }

  Result<NodePtr> call(const Expr& e) {
    const std::string& fn = e.name;
    // The receiver goes first, so a.f(b) and f(a, b) yield the same argument list; only the member
    // flag below tells them apart.
    std::vector<const Expr*> argExprs;
    if (e.target) argExprs.push_back(e.target.get());
    for (const auto& a : e.args) argExprs.push_back(a.get());

    // accu + [x] in a macro's loop step appends in place (expressions cannot
    // name the macros' accumulator, so nothing else reads it meanwhile).
    if (fn == "_+_" && argExprs.size() == 2 && argExprs[0]->kind == ExprKind::kIdent &&
        argExprs[0]->name == kAccuVar && argExprs[1]->kind == ExprKind::kList && !scopes_.empty()) {
      int slot = local(std::string(kAccuVar));
      std::vector<NodePtr> elems;
      // The elements are planned one by one, so decorators see them and the append node, but
      // neither the list literal nor the accumulator identifier.
      for (const auto& a : argExprs[1]->args) {
        Result<NodePtr> n = plan(*a);
        if (!n.ok()) return n;
        elems.push_back(std::move(*n));
      }
      return NodePtr(new AppendNode(e.id, slot, std::move(elems)));
    }

    std::vector<NodePtr> args;
    for (const Expr* a : argExprs) {
      Result<NodePtr> n = plan(*a);
      if (!n.ok()) return n;
      args.push_back(std::move(*n));
    }

    // These operators get nodes of their own and return before the function lookup, so no
    // declaration is consulted for them.
    if ((fn == "_&&_" || fn == "_||_") && args.size() == 2)
      return NodePtr(new AndOrNode(e.id, fn == "_&&_", std::move(args[0]), std::move(args[1])));
    if (fn == "_?_:_" && args.size() == 3)
      return NodePtr(new TernaryNode(e.id, std::move(args[0]), std::move(args[1]), std::move(args[2])));

    const FunctionDecl* fd = env_.function(fn);
    if (!fd) return Error("undeclared reference to '" + fn + "'");
    std::vector<CallNode::Candidate> cands;
    const Reference* r = ref(e.id);
    bool member = e.target != nullptr;
    // With a checker reference, only the overloads it lists stay. Otherwise call style and
    // argument count decide: given f(int), f(string) and f(int, int), an unchecked f(x) keeps the
    // first two.
    for (const auto& o : fd->overloads) {
      if (r) {
        bool listed = false;
        for (const auto& id : r->overload_ids) listed = listed || id == o.id;
        if (!listed) continue;
      } else if (o.member != member || o.params.size() != args.size()) {
        continue;
      }
      // An overload's own implementation takes precedence over the binding shared by the whole
      // function.
      const FunctionImpl* impl = o.impl ? &o.impl : (fd->binding ? &fd->binding : nullptr);
      cands.push_back({&o, impl});
    }
    if (cands.empty()) return Error("no overload of '" + fn + "' takes " + std::to_string(args.size()) + " arguments");
    std::string oid = cands.size() == 1 ? cands[0].decl->id : std::string();
    return NodePtr(new CallNode(e.id, fn, std::move(oid), std::move(args), std::move(cands)));
  }

  // List and map literals whose members are all constants become constants.
  NodePtr fold(NodePtr n) {
    // Works from the inside out: in [[1, 2], [3]] the inner lists are constants by the time the
    // outer one is examined. An empty list folds too.
    if (auto* l = dynamic_cast<ListNode*>(n.get())) {
      std::vector<Value> items;
      for (const auto& e : l->elems()) {
        // Values are copied out, so returning early leaves the original node intact. The cast
        // below relies on kConst being used by ConstNode alone.
        if (e->kind() != Node::Kind::kConst) return n;
        items.push_back(static_cast<const ConstNode&>(*e).value());
      }
      return NodePtr(new ConstNode(n->id(), Value::List(std::move(items))));
    }
    if (auto* m = dynamic_cast<MapNode*>(n.get())) {
      std::vector<std::pair<Value, Value>> entries;
      for (size_t i = 0; i < m->keys().size(); ++i) {
        if (m->keys()[i]->kind() != Node::Kind::kConst || m->values()[i]->kind() != Node::Kind::kConst) return n;
        entries.emplace_back(static_cast<const ConstNode&>(*m->keys()[i]).value(),
                             static_cast<const ConstNode&>(*m->values()[i]).value());
      }
      // A literal that cannot be built stays a map node, so it does not fail planning when it sits
      // in a branch that may not be taken.
      Value v = BuildMap(std::move(entries));
      if (v.isError()) return n;  // reported when evaluated
      return NodePtr(new ConstNode(n->id(), std::move(v)));
    }
    return n;
  }

  // matches() with a constant pattern compiles the pattern once. Compiling
  // is charged to the cost limit too, so that an expression made of many
  // costly patterns cannot stall planning.
  Result<NodePtr> precompileRegex(NodePtr n) {
    if (n->kind() != Node::Kind::kCall) return n;
    auto* c = static_cast<CallNode*>(n.get());
    // The two arguments are the text and then the pattern, whichever call style was used.
    if (c->function() != "matches" || c->args().size() != 2 || c->args()[1]->kind() != Node::Kind::kConst) return n;
    const Value& pat = static_cast<const ConstNode&>(*c->args()[1]).value();
    if (!pat.isString()) return n;
    RegexLimits limits{opts_.max_regex_size, opts_.max_regex_program};
    uint64_t cost = 0;
    Result<LimitedRegex> re = CompileLimitedRegex(pat.str(), limits, &cost);
    // The sum runs over all patterns of the expression and is tested before the compile result.
    // With a limit of 1000, patterns costing 600 and 500 each fit, but the second brings the total
    // to 1100 and stops planning.
    regex_cost_ += cost;
    if (regex_cost_ > opts_.cost_limit)
      return Error("regular expressions of the expression exceed the cost limit of " +
                   std::to_string(opts_.cost_limit) + " to compile");
    if (!re.ok()) return re.error();
    int64_t id = c->id();
    std::string oid = c->overloadId();
    std::vector<NodePtr> args = c->releaseArgs();
    // Drops the pattern argument, which the new implementation no longer needs. This destroys the
    // node that pat refers to, so pat must not be used from here on.
    args.pop_back();
    // Shared because a std::function must be copyable; all copies use the one compiled expression.
    auto compiled = std::make_shared<LimitedRegex>(std::move(*re));
    return NodePtr(CallNode::Make(
        id, "matches", oid, std::move(args),
        [compiled](std::span<const Value> a, EvalContext& ctx) -> Value {
          if (!a[0].isString()) return NoSuchOverload("matches");
          // Charged before matching, so a match that would exceed the limit is not run.
          if (!ctx.charge(RegexMatchCost(a[0].str().size(), compiled->program_size))) return EvalContext::CostError();
          return Value::Bool(compiled->re.MatchString(a[0].str()));
        }));
  }

  const Env& env_;
  const Ast& ast_;
  const PlanOptions& opts_;
  std::vector<Scope> scopes_;
  // Current comprehension nesting, back to its earlier value after each one; max_slots_ keeps the
  // peak.
  int depth_ = 0;
  int max_slots_ = 0;
  // Counts compiling during planning only; it is not carried over into the cost of an evaluation.
  uint64_t regex_cost_ = 0;
};

}  // namespace

ProgramOption Optimize() {
  return [](PlanOptions& o) {
    o.optimize = true;
    // An empty Error means success; Env::program stops at the first option that returns a set one.
    return Error();
  };
}
ProgramOption CustomDecorator(Decorator d) {
  return [d = std::move(d)](PlanOptions& o) {
    // Copied, not moved, since the same option may be applied to more than one program. Decorators
    // run in the order they were added.
    o.decorators.push_back(d);
    return Error();
  };
}
// The one figure bounds regex compiling during planning and, separately, each evaluation.
ProgramOption CostLimit(uint64_t units) {
  return [units](PlanOptions& o) {
    o.cost_limit = units;
    return Error();
  };
}
ProgramOption MaxRegexSize(size_t bytes) {
  return [bytes](PlanOptions& o) {
    o.max_regex_size = bytes;
    return Error();
  };
}
ProgramOption MaxRegexProgramSize(uint64_t instructions) {
  return [instructions](PlanOptions& o) {
    o.max_regex_program = instructions;
    return Error();
  };
}

Result<Program> Env::program(const Ast& ast, std::vector<ProgramOption> options) const {
  if (!ast.root) return Error("no expression to plan");
  PlanOptions opts;
  // The environment's options are applied first, so the caller's limits replace them, while the
  // caller's decorators are appended and run after the environment's.
  for (const auto& o : program_options_)
    if (Error e = o(opts)) return e;
  for (const auto& o : options)
    if (Error e = o(opts)) return e;
  Planner p(*this, ast, opts);
  Result<NodePtr> root = p.plan(*ast.root);
  if (!root.ok()) return root.error();
  auto impl = std::make_shared<Program::Impl>();
  // Requires the environment to be owned by a shared_ptr; otherwise shared_from_this throws.
  impl->env = shared_from_this();
  impl->root = std::move(*root);
  impl->slots = p.slots();
  impl->cost_limit = opts.cost_limit;
  impl->max_regex_size = opts.max_regex_size;
  impl->max_regex_program = opts.max_regex_program;
  Program prg;
  prg.impl_ = std::move(impl);
  return prg;
}

// All changing state lives in the local frame, so each call starts with fresh slots and a fresh
// cost count.
Value Program::eval(const Activation& activation, uint64_t* cost) const {
  if (!impl_) return Value::ErrorText("program was not planned");
  Frame f(activation, impl_->env->typeAdapter(), impl_->cost_limit, impl_->max_regex_size, impl_->max_regex_program);
  // Eight slots cover four nested comprehensions without allocating; a fifth level needs ten and
  // moves to the heap.
  constexpr int kInline = 8;
  Value inline_slots[kInline];
  std::vector<Value> heap;
  if (impl_->slots > kInline) {
    heap.resize(static_cast<size_t>(impl_->slots));
    f.slots = heap.data();
  } else {
    f.slots = inline_slots;
  }
  Value v = impl_->root->eval(f);
  // Reported for failed evaluations too, but left untouched when there is no plan.
  if (cost) *cost = f.ctx.cost();
  // An operator such as || can absorb an error from one side. This check keeps an evaluation that
  // ran over its limit from returning an ordinary value.
  if (f.ctx.exceeded() && !v.isError()) return EvalContext::CostError();
  return v;
}

// An unknown result also becomes an Error here, so a caller that must tell unknowns apart should
// use eval().
Result<Value> Program::evaluate(const Activation& activation) const {
  Value v = eval(activation);
  if (v.isError()) return v.error();
  if (v.isUnknown()) return Error("result is unknown");
  return v;
}

}  // namespace ferni::lib::cel
