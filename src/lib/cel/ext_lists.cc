// List extension functions: slice and flatten.
#include "lib/cel/stdlib_util.h"

namespace ferni::lib::cel {

namespace {

// Returns the half-open range [start, end): slice(1, 3) on [10, 20, 30, 40] gives [20, 30], and
// equal indexes give an empty list. The three checks together keep both iterators inside the list,
// since start is at most end and end is at most the size.
Value slice(std::span<const Value> a, EvalContext& ctx) {
  const auto& l = a[0].list();
  int64_t start = a[1].intValue(), end = a[2].intValue();
  if (start < 0 || end < 0)
    return Value::ErrorText("cannot slice(" + std::to_string(start) + ", " + std::to_string(end) +
                            "), negative indexes not supported");
  if (start > end)
    return Value::ErrorText("cannot slice(" + std::to_string(start) + ", " + std::to_string(end) +
                            "), start index must be less than or equal to end index");
  if (static_cast<uint64_t>(end) > l.size())
    return Value::ErrorText("cannot slice(" + std::to_string(start) + ", " + std::to_string(end) + "), list is length " +
                            std::to_string(l.size()));
  // Paid before the copy is made, so a slice over the limit fails without allocating.
  if (!ctx.charge(static_cast<uint64_t>(end - start))) return EvalContext::CostError();
  return Value::List(std::vector<Value>(l.begin() + start, l.begin() + end));
}

// Appends depth-first, keeping the order. Each visited element costs one unit, nested lists
// included, so [[1, 2], 3] at depth 1 costs four. On false, out holds a partial result that the
// caller must drop.
bool flattenInto(std::vector<Value>& out, const Value& l, int64_t depth, EvalContext& ctx) {
  for (const Value& v : l.list()) {
    if (!ctx.charge(1)) return false;
    if (v.isList() && depth > 0) {
      if (!flattenInto(out, v, depth - 1, ctx)) return false;
    } else {
      out.push_back(v);
    }
  }
  return true;
}

// With no level given one layer is removed: [[1, [2]], 3] becomes [1, [2], 3]. Level 0 returns the
// elements unchanged.
Value flatten(std::span<const Value> a, EvalContext& ctx) {
  int64_t depth = a.size() > 1 ? a[1].intValue() : 1;
  if (depth < 0) return Value::ErrorText("level must be non-negative");
  // Values are never nested deeper than the expressions that built them,
  // which are bounded; still cap the walk.
  if (depth > 256) depth = 256;
  std::vector<Value> out;
  if (!flattenInto(out, a[0], depth, ctx)) return EvalContext::CostError();
  return Value::List(std::move(out));
}

}  // namespace

EnvOption Lists() {
  return [](Env& env) -> Error {
    Type LA = Type::List(TA()), I = Type::Int();
    if (Error e = Declare(env, "slice", {OverloadDecl::Member("list_slice", {LA, I, I}, LA, slice)})) return e;
    return Declare(env, "flatten",
                   {OverloadDecl::Member("list_flatten", {Type::List(Type::Dyn())}, Type::List(Type::Dyn()), flatten),
                    OverloadDecl::Member("list_flatten_int", {Type::List(Type::Dyn()), I}, Type::List(Type::Dyn()), flatten)});
  };
}

}  // namespace ferni::lib::cel
