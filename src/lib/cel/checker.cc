/*
 * Infers a type for every node of an expression tree by walking it once, and records on the Ast
 * what each name and call refers to. Unknown types start as fresh parameters, and unification
 * binds them as uses appear. Those bindings are shared by the whole walk, so a later node can
 * settle the type of an earlier one, and the recorded types are therefore resolved only at the
 * end. Calls try each overload against the same bindings, undoing every trial. Errors are
 * collected rather than thrown, and any error leaves the Ast unchecked.
 */
#include "lib/cel/checker.h"

#include <map>
#include <unordered_map>

#include "lib/cel/env.h"

namespace ferni::lib::cel {

namespace {

using TK = Type::Kind;

// The bare names `list` and `map` stand for their dyn forms, so `list` is list(dyn).
const std::map<std::string_view, Type>& typeIdents() {
  static const std::map<std::string_view, Type> kTypes = {
      {"int", Type::Int()},       {"uint", Type::Uint()},
      {"double", Type::Double()}, {"bool", Type::Bool()},
      {"string", Type::String()}, {"bytes", Type::Bytes()},
      {"list", Type::List(Type::Dyn())}, {"map", Type::Map(Type::Dyn(), Type::Dyn())},
      {"null_type", Type::Null()}, {"type", Type::TypeOf()},
      {"dyn", Type::Dyn()},
      {"google.protobuf.Timestamp", Type::Timestamp()},
      {"google.protobuf.Duration", Type::Duration()},
  };
  return kTypes;
}

// Serves one run: bindings, scopes and errors build up and are not reset. It keeps references to
// the Env and the Ast, so both must outlive it.
class Checker {
 public:
  Checker(const Env& env, Ast& ast) : env_(env), ast_(ast) {}

  Error run() {
    Type t = check(*ast_.root);
    (void)t;
    // Returning here skips finalizing, so after an error the recorded types may still contain type
    // parameters.
    if (!errors_.empty()) {
      std::string all;
      for (const auto& e : errors_) {
        if (!all.empty()) all += '\n';
        all += e;
      }
      return Error(all);
    }
    // Has to wait for the whole walk, since a parameter recorded early may be bound later. A lone
    // `[]` is recorded as list(_T1) and becomes list(dyn) here if nothing bound _T1.
    for (auto& [id, type] : ast_.types) type = finalize(type);
    ast_.checked = true;
    return {};
  }

 private:
  void error(int32_t pos, std::string msg) {
    // Messages past the twentieth are dropped, but the walk goes on.
    if (errors_.size() < 20) errors_.push_back(FormatIssue(ast_.source, pos, msg));
  }

  // Types are keyed by node id, so two nodes sharing an id would overwrite each other.
  Type set(const Expr& e, Type t) {
    ast_.types[e.id] = t;
    return t;
  }

  // Type with bound parameters replaced; unbound ones stay (or become dyn
  // when finalizing).
  Type subst(const Type& t, bool fin = false) const {
    switch (t.kind()) {
      case TK::kParam: {
        // Follow chains of parameters bound to parameters without recursing.
        const Type* cur = &t;
        // Terminates because unify never binds a parameter to itself or to a type that contains
        // it.
        while (cur->kind() == TK::kParam) {
          auto it = bindings_.find(cur->objectName());
          if (it == bindings_.end()) return fin ? Type::Dyn() : *cur;
          cur = &it->second;
        }
        return subst(*cur, fin);
      }
      case TK::kList: return Type::List(subst(t.elem(), fin));
      case TK::kMap: return Type::Map(subst(t.key(), fin), subst(t.value(), fin));
      case TK::kType: return t.params().empty() ? t : Type::TypeOf(subst(t.params()[0], fin));
      case TK::kObject: {
        if (t.params().empty()) return t;
        std::vector<Type> ps;
        for (const auto& p : t.params()) ps.push_back(subst(p, fin));
        return Type::Object(t.objectName(), std::move(ps));
      }
      default: return t;
    }
  }
  Type finalize(const Type& t) const { return subst(t, true); }

  // Keeps unify from binding T to something like list(T), which would make subst recurse forever.
  bool occurs(const std::string& var, const Type& t) const {
    Type s = subst(t);
    if (s.kind() == TK::kParam) return s.objectName() == var;
    for (const auto& p : s.params())
      if (occurs(var, p)) return true;
    return false;
  }

  // Whether a value of type b may be used where a is expected, binding
  // type parameters on the way.
  bool unify(const Type& a0, const Type& b0) {
    // Substituting first means a parameter seen below is unbound, so bind never replaces an
    // existing binding. rollback depends on this, because it erases names instead of restoring old
    // values.
    Type a = subst(a0), b = subst(b0);
    if (a.kind() == TK::kParam) {
      if (b.kind() == TK::kParam) {
        // Bind the newcomer to the one already in use, so that chains of
        // parameters stay short.
        if (b.objectName() != a.objectName()) bind(b.objectName(), a);
        return true;
      }
      if (occurs(a.objectName(), b)) return false;
      bind(a.objectName(), b);
      return true;
    }
    if (b.kind() == TK::kParam) {
      if (occurs(b.objectName(), a)) return false;
      bind(b.objectName(), a);
      return true;
    }
    // Comes after the parameter cases, so a parameter meeting dyn is bound to dyn. Error types
    // match everything, which keeps one mistake from causing a chain of further messages.
    if (a.isDynOrAny() || b.isDynOrAny() || a.kind() == TK::kError || b.kind() == TK::kError) return true;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case TK::kList: return unify(a.elem(), b.elem());
      // If the keys unify and the values don't, the key bindings stay in place; a caller that
      // needs them gone must roll back to a mark.
      case TK::kMap: return unify(a.key(), b.key()) && unify(a.value(), b.value());
      case TK::kType:
        if (a.params().empty() || b.params().empty()) return true;
        return unify(a.params()[0], b.params()[0]);
      case TK::kObject:
        if (a.objectName() != b.objectName() || a.params().size() != b.params().size()) return false;
        for (size_t i = 0; i < a.params().size(); ++i)
          if (!unify(a.params()[i], b.params()[i])) return false;
        return true;
      default: return true;
    }
  }

  // Gives a declaration's type parameters fresh names for one call.
  Type instantiate(const Type& t, std::map<std::string, std::string>& names) {
    // The caller passes the same `names` for all parameters and the result of one overload, so
    // each T in (list(T), T) gets the same fresh name, while another call gets different ones.
    switch (t.kind()) {
      case TK::kParam: {
        auto it = names.find(t.objectName());
        if (it == names.end()) it = names.emplace(t.objectName(), fresh()).first;
        return Type::Param(it->second);
      }
      case TK::kList: return Type::List(instantiate(t.elem(), names));
      case TK::kMap: return Type::Map(instantiate(t.key(), names), instantiate(t.value(), names));
      case TK::kType: return t.params().empty() ? t : Type::TypeOf(instantiate(t.params()[0], names));
      case TK::kObject: {
        if (t.params().empty()) return t;
        std::vector<Type> ps;
        for (const auto& p : t.params()) ps.push_back(instantiate(p, names));
        return Type::Object(t.objectName(), std::move(ps));
      }
      default: return t;
    }
  }
  // The counter isn't wound back by rollback, so a name from an abandoned trial is not handed out
  // again.
  std::string fresh() { return "_T" + std::to_string(++fresh_); }

  // A dotted name made of identifiers and selections, or empty.
  static bool qualified(const Expr& e, std::string& out) {
    if (e.kind == ExprKind::kIdent) {
      out = e.name;
      return true;
    }
    if (e.kind == ExprKind::kSelect && !e.test_only && qualified(*e.target, out)) {
      out += "." + e.name;
      return true;
    }
    return false;
  }

  // Searches from the innermost scope outwards, so an inner comprehension's variable hides an
  // outer one of the same name.
  const Type* local(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return &f->second;
    }
    return nullptr;
  }

  // An identifier (or dotted name) as a variable or type name; null when
  // unknown.
  std::optional<Type> resolveName(const Expr& e, const std::string& name) {
    // Locals come first, then Env variables, then type names, so a variable hides a type with the
    // same name. The leading dot is stripped only after this lookup.
    if (const Type* t = local(name)) {
      ast_.references[e.id] = Reference{name, {}, false, {}};
      return *t;
    }
    std::string_view n = name;
    if (!n.empty() && n[0] == '.') n.remove_prefix(1);
    if (const Type* t = env_.variable(n)) {
      ast_.references[e.id] = Reference{std::string(n), {}, false, {}};
      return *t;
    }
    auto it = typeIdents().find(n);
    if (it != typeIdents().end() || env_.objectType(n)) {
      Type t = it != typeIdents().end() ? it->second : Type::Object(std::string(n));
      Reference r;
      r.name = std::string(n);
      r.is_type = true;
      // A type name used as an expression is a value itself: `int` has the type type(int), and the
      // reference carries that value.
      r.value = Value::Type(t.runtimeName());
      ast_.references[e.id] = std::move(r);
      return Type::TypeOf(t);
    }
    return std::nullopt;
  }

  Type check(Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst: return set(e, constType(e.constant));
      case ExprKind::kIdent: {
        if (auto t = resolveName(e, e.name)) return set(e, *t);
        error(e.pos, "undeclared reference to '" + e.name + "'");
        return set(e, Type::Error());
      }
      case ExprKind::kSelect: return set(e, checkSelect(e));
      case ExprKind::kCall: return set(e, checkCall(e));
      case ExprKind::kList: {
        // The first element binds the parameter and the rest must fit it: `[1, 2]` gives
        // list(int), `[1, "a"]` gives list(dyn). An empty list keeps the open parameter for later
        // uses to bind.
        Type elem = Type::Param(fresh());
        bool mixed = false;
        for (auto& a : e.args) {
          Type t = check(*a);
          // Once mixed, later elements are still checked for their own errors and types, just no
          // longer unified.
          if (!mixed && !unify(elem, t)) mixed = true;
        }
        return set(e, Type::List(mixed ? Type::Dyn() : elem));
      }
      case ExprKind::kMap: {
        Type k = Type::Param(fresh()), v = Type::Param(fresh());
        bool mixedK = false, mixedV = false;
        for (auto& en : e.entries) {
          Type kt = check(*en.key);
          // Judges a bound parameter by what it is bound to. A key such as 1.5 is reported, and
          // checking continues with the entry's value.
          Type ks = subst(kt);
          switch (ks.kind()) {
            case TK::kString: case TK::kInt: case TK::kUint: case TK::kBool: case TK::kDyn: case TK::kAny:
            case TK::kParam: case TK::kError: break;
            default: error(en.key->pos, "unsupported map key type '" + ks.name() + "'");
          }
          if (!mixedK && !unify(k, kt)) mixedK = true;
          Type vt = check(*en.value);
          if (!mixedV && !unify(v, vt)) mixedV = true;
        }
        return set(e, Type::Map(mixedK ? Type::Dyn() : k, mixedV ? Type::Dyn() : v));
      }
      case ExprKind::kStruct:
        error(e.pos, "message construction is not supported: " + e.name + "{...}");
        return set(e, Type::Error());
      case ExprKind::kComprehension: return set(e, checkComprehension(e));
    }
    return Type::Error();
  }

  static Type constType(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: return Type::Null();
      case Kind::kBool: return Type::Bool();
      case Kind::kInt: return Type::Int();
      case Kind::kUint: return Type::Uint();
      case Kind::kDouble: return Type::Double();
      case Kind::kString: return Type::String();
      case Kind::kBytes: return Type::Bytes();
      case Kind::kTimestamp: return Type::Timestamp();
      case Kind::kDuration: return Type::Duration();
      default: return Type::Dyn();
    }
  }

  Type checkSelect(Expr& e) {
    std::string q;
    if (!e.test_only && qualified(e, q)) {
      std::string root;
      const Expr* r = &e;
      while (r->kind == ExprKind::kSelect) r = r->target.get();
      // A comprehension variable named like the root turns the whole chain into plain field
      // selections, even if the Env declares the dotted name.
      if (!local(r->name)) {
        // The longest dotted prefix that names a variable wins.
        if (env_.variable(q) || typeIdents().count(q) || env_.objectType(q)) {
          if (auto t = resolveName(e, q)) return *t;
        }
      }
    }
    // Recursing into the target tries the next shorter prefix: for `a.b.c.d` the names a.b.c.d,
    // a.b.c, a.b and a are looked up in turn.
    Type ot = subst(check(*e.target));
    Type result;
    switch (ot.kind()) {
      case TK::kMap:
        // Selection is a lookup by string key. An open key parameter, as in `{}`, gets bound to
        // string here.
        if (!unify(ot.key(), Type::String())) {
          error(e.pos, "type '" + ot.name() + "' does not support field selection");
          return Type::Error();
        }
        result = ot.value();
        break;
      case TK::kDyn: case TK::kAny: case TK::kParam: case TK::kError: result = Type::Dyn(); break;
      case TK::kObject: {
        const ObjectTypeDecl* d = env_.objectType(ot.objectName());
        if (!d || !d->fields) {
          error(e.pos, "type '" + ot.name() + "' does not support field selection");
          return Type::Error();
        }
        // Fields carry no static type here, so whatever is selected from an object is dyn.
        result = Type::Dyn();
        break;
      }
      default:
        error(e.pos, "type '" + ot.name() + "' does not support field selection");
        return Type::Error();
    }
    // A presence test goes through the same target checks as a selection, then yields bool
    // whatever the field's type.
    return e.test_only ? Type::Bool() : result;
  }

  Type checkCall(Expr& e) {
    // A call on a dotted name may be a namespaced global function (math.abs).
    if (e.target) {
      std::string q;
      if (qualified(*e.target, q)) {
        std::string fn = q + "." + e.name;
        const Expr* r = e.target.get();
        while (r->kind == ExprKind::kSelect) r = r->target.get();
        // A local or Env variable with the root's name keeps this a method call. Otherwise the
        // node is rewritten in place: `math.abs(x)` loses its target and is matched against
        // non-member overloads only.
        if (env_.function(fn) && !local(r->name) && !env_.variable(r->name)) {
          e.name = fn;
          e.target.reset();
        }
      }
    }
    std::vector<Type> argTypes;
    if (e.target) argTypes.push_back(check(*e.target));
    // Arguments are checked before the function is looked up, so their own errors are reported
    // even when the function is unknown.
    for (auto& a : e.args) argTypes.push_back(check(*a));
    const FunctionDecl* fd = env_.function(e.name);
    if (!fd) {
      error(e.pos, "undeclared reference to '" + e.name + "'");
      return Type::Error();
    }
    // The cause has already been reported, so no overload message is added.
    for (const auto& t : argTypes)
      if (subst(t).kind() == TK::kError) return Type::Error();
    bool member = e.target != nullptr;
    std::vector<std::string> ids;
    std::vector<Type> results;
    std::vector<std::pair<std::string, Type>> firstBindings;
    for (const auto& o : fd->overloads) {
      if (o.member != member || o.params.size() != argTypes.size()) continue;
      // A trial can bind the arguments' own parameters, not just the overload's, so each one must
      // start from the same state.
      size_t mark = trail_.size();
      std::map<std::string, std::string> names;
      bool ok = true;
      for (size_t i = 0; i < argTypes.size() && ok; ++i) ok = unify(instantiate(o.params[i], names), argTypes[i]);
      if (ok && member) {
        Type recv = subst(argTypes[0]);
        if (recv.kind() == TK::kObject) {
          const ObjectTypeDecl* d = env_.objectType(recv.objectName());
          // A declared object type may refuse member calls even though the parameter types match.
          if (d && !d->receiver) ok = false;
        }
      }
      if (ok) {
        ids.push_back(o.id);
        // Must be resolved before the rollback below erases the bindings it relies on.
        results.push_back(subst(instantiate(o.result, names)));
        if (ids.size() == 1)
          for (size_t i = mark; i < trail_.size(); ++i) firstBindings.emplace_back(trail_[i], bindings_[trail_[i]]);
      }
      rollback(mark);
    }
    if (ids.empty()) {
      std::string sig;
      for (size_t i = member ? 1 : 0; i < argTypes.size(); ++i) {
        if (!sig.empty()) sig += ", ";
        sig += finalize(argTypes[i]).name();
      }
      std::string shown = member ? "'" + finalize(argTypes[0]).name() + ".(" + sig + ")'" : "'(" + sig + ")'";
      error(e.pos, "found no matching overload for '" + displayName(e.name) + "' applied to " + shown);
      return Type::Error();
    }
    Type result = results[0];
    // A single match is certain, so its bindings are put back. With `[] + [1]` and (list(T),
    // list(T)) as the only overload, _T1 of the empty list is bound to T's fresh _T3, and _T3 to
    // int, making `[]` a list(int). With several matches nothing is bound, and the result is dyn
    // unless all of them agree.
    if (ids.size() == 1) {
      for (auto& [name, t] : firstBindings) bind(name, std::move(t));
    } else {
      for (const auto& r : results)
        if (!(r == result)) result = Type::Dyn();
    }
    ast_.references[e.id] = Reference{e.name, std::move(ids), false, {}};
    return result;
  }

  static std::string displayName(const std::string& fn) {
    static const std::map<std::string_view, std::string_view> kOps = {
        {"_+_", "+"}, {"_-_", "-"}, {"_*_", "*"}, {"_/_", "/"}, {"_%_", "%"}, {"_==_", "=="},
        {"_!=_", "!="}, {"_<_", "<"}, {"_<=_", "<="}, {"_>_", ">"}, {"_>=_", ">="}, {"@in", "in"},
        {"!_", "!"}, {"-_", "-"}, {"_&&_", "&&"}, {"_||_", "||"}, {"_?_:_", "?:"}, {"_[_]", "[]"}};
    auto it = kOps.find(fn);
    return it == kOps.end() ? fn : std::string(it->second);
  }

  Type checkComprehension(Expr& e) {
    // The range and the initial accumulator are checked before any scope is pushed, so they can't
    // see the comprehension's own variables.
    Type range = subst(check(*e.iter_range));
    Type iter;
    switch (range.kind()) {
      case TK::kList: iter = range.elem(); break;
      case TK::kMap: iter = range.key(); break;
      case TK::kDyn: case TK::kAny: case TK::kParam: case TK::kError: iter = Type::Dyn(); break;
      default:
        error(e.iter_range->pos, "expression of type '" + range.name() + "' cannot be the range of a comprehension (must be list, map, or dynamic)");
        iter = Type::Dyn();
    }
    Type accu = check(*e.accu_init);
    scopes_.push_back({{e.accu_var, accu}});
    scopes_.push_back({{e.iter_var, iter}});
    Type cond = check(*e.loop_cond);
    if (!unify(Type::Bool(), cond)) error(e.loop_cond->pos, "loop condition must be bool, not '" + finalize(cond).name() + "'");
    Type step = check(*e.loop_step);
    // Also refines the accumulator: one that starts as `[]` with type list(_T1) has _T1 bound to
    // int by a step of type list(int).
    if (!unify(accu, step))
      error(e.loop_step->pos, "comprehension step of type '" + finalize(step).name() +
                                  "' does not fit the accumulator of type '" + finalize(accu).name() + "'");
    // Drops only the iteration variable; the result expression may still read the accumulator.
    scopes_.pop_back();
    Type result = check(*e.result);
    scopes_.pop_back();
    return result;
  }

  const Env& env_;
  Ast& ast_;
  std::vector<std::string> errors_;
  // Bindings must be added through here, since rollback can undo only what the trail lists.
  void bind(const std::string& name, Type t) {
    bindings_[name] = std::move(t);
    trail_.push_back(name);
  }
  // Forgets the bindings made since the trail had `mark` entries.
  void rollback(size_t mark) {
    while (trail_.size() > mark) {
      bindings_.erase(trail_.back());
      trail_.pop_back();
    }
  }

  std::unordered_map<std::string, Type> bindings_;
  std::vector<std::string> trail_;
  // Innermost last; a comprehension pushes its accumulator scope, then its iteration scope.
  std::vector<std::map<std::string, Type>> scopes_;
  int fresh_ = 0;
};

}  // namespace

Error Check(const Env& env, Ast& ast) {
  // Returns before clearing anything, so an Ast without a root is left as it was.
  if (!ast.root) return Error("nothing to check");
  // Discards the results of an earlier check, so an Ast can be checked again, for instance against
  // another Env. Calls already rewritten to a namespaced name stay rewritten.
  ast.types.clear();
  ast.references.clear();
  ast.checked = false;
  return Checker(env, ast).run();
}

}  // namespace ferni::lib::cel
