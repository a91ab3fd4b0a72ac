// Math extension functions, all under the "math." namespace.
#include <cmath>

#include "lib/cel/format_value.h"
#include "lib/cel/stdlib_util.h"

namespace ferni::lib::cel {

namespace {

bool isNumber(const Value& v) { return v.isInt() || v.isUint() || v.isDouble(); }

// Shared scan behind math.@max and math.@min. It checks the kind of each value itself, because the
// same code serves every declared overload and the element types of a list are not verified when
// the call is dispatched. On a tie the earlier value stays, so the greatest of [1, 1.0] is the int
// 1.
Value extreme(std::span<const Value> a, bool greatest) {
  std::span<const Value> items = a;
  // A lone list argument is scanned in place of the argument span; a lone number is simply a span
  // of one and is returned as is.
  if (a.size() == 1 && a[0].isList()) items = a[0].list();
  if (items.empty()) return Value::ErrorText(std::string(greatest ? "math.greatest" : "math.least") + "() requires at least one argument");
  const Value* best = nullptr;
  for (const Value& v : items) {
    if (!isNumber(v)) return Value::ErrorText(std::string(greatest ? "math.greatest" : "math.least") + "() arguments must be numeric");
    if (!best) {
      best = &v;
      continue;
    }
    int c = CompareNumbers(v, *best);
    // 2 means the pair has no order because one side is NaN. A NaN replaces the best value, and
    // once it is there each later comparison also gives 2, so one NaN anywhere makes the result
    // NaN whatever the order of the arguments.
    if (c == 2) {
      if (v.isDouble() && std::isnan(v.doubleValue())) best = &v;
      continue;
    }
    if (greatest ? c > 0 : c < 0) best = &v;
  }
  return *best;
}

// math.greatest(a, b, ...) -> math.@max([a, b, ...]); one argument as is.
MacroExpander extremeMacro(const char* fn, const char* shown) {
  // Runs at parse time and packs a variable number of arguments into one list, so the runtime
  // function needs only one parameter: math.least(3, x) becomes math.@min([3, x]).
  return [fn, shown](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.empty()) return h.error(h.callPos(), std::string(shown) + "() requires at least one argument");
    for (const auto& a : args) {
      // Only literals can be judged here. Variables and nested expressions pass through and are
      // checked by extreme when the call is evaluated.
      if (a->kind == ExprKind::kConst && !isNumber(a->constant))
        return h.error(a->pos, std::string(shown) + "() arguments must be numeric");
    }
    std::vector<ExprPtr> callArgs;
    // Not wrapped in a list, because the single argument may itself be a list whose elements are
    // to be compared.
    if (args.size() == 1) {
      callArgs.push_back(std::move(args[0]));
    } else {
      callArgs.push_back(h.newList(std::move(args)));
    }
    return h.newCall(fn, std::move(callArgs), h.callPos());
  };
}

// The kind of the first operand picks the result kind, while the offset is an int for both
// overloads. Negative offsets are an error rather than a shift the other way.
Value shift(std::span<const Value> a, bool left) {
  int64_t n = a[1].intValue();
  if (n < 0) return Value::ErrorText("math.bitShift" + std::string(left ? "Left" : "Right") + "() negative offset: " + std::to_string(n));
  if (a[0].isInt()) {
    // Shifting the unsigned bit pattern makes the right shift fill with zeros instead of copying
    // the sign: -1 shifted right by 1 gives 9223372036854775807.
    uint64_t v = static_cast<uint64_t>(a[0].intValue());
    // C++ leaves a shift by 64 or more on a 64-bit value undefined, so the result for those
    // offsets is set to 0 here.
    if (n > 63) return Value::Int(0);
    return Value::Int(static_cast<int64_t>(left ? v << n : v >> n));
  }
  uint64_t v = a[0].uintValue();
  if (n > 63) return Value::Uint(0);
  return Value::Uint(left ? v << n : v >> n);
}

}  // namespace

EnvOption Math() {
  return [](Env& env) -> Error {
    Type I = Type::Int(), U = Type::Uint(), D = Type::Double(), Bo = Type::Bool();
    // The macros expand to names containing '@', which cannot occur in a CEL identifier, so
    // expressions reach those functions through the macros.
    env.addMacro(Macro::GlobalVarArg("math.greatest", extremeMacro("math.@max", "math.greatest")));
    env.addMacro(Macro::GlobalVarArg("math.least", extremeMacro("math.@min", "math.least")));
    // A list costs one unit per element, paid before the scan; a single number is not charged
    // here.
    auto maxImpl = CEL_IMPL {
      if (a[0].isList() && !ctx.charge(a[0].list().size())) return EvalContext::CostError();
      return extreme(a, true);
    };
    auto minImpl = CEL_IMPL {
      if (a[0].isList() && !ctx.charge(a[0].list().size())) return EvalContext::CostError();
      return extreme(a, false);
    };
    // The six overloads of a name share one implementation and differ only in the types offered to
    // the checker. The overload ids use math_max and math_min, without the '@'.
    for (auto [name, impl] : {std::pair{"math.@max", FunctionImpl(maxImpl)}, std::pair{"math.@min", FunctionImpl(minImpl)}}) {
      std::string p = std::string(name) == "math.@max" ? "math_max" : "math_min";
      if (Error e = Declare(env, name,
                            {OverloadDecl::Global(p + "_int", {I}, I, impl),
                             OverloadDecl::Global(p + "_uint", {U}, U, impl),
                             OverloadDecl::Global(p + "_double", {D}, D, impl),
                             OverloadDecl::Global(p + "_list_int", {Type::List(I)}, I, impl),
                             OverloadDecl::Global(p + "_list_uint", {Type::List(U)}, U, impl),
                             OverloadDecl::Global(p + "_list_double", {Type::List(D)}, D, impl)}))
        return e;
    }
    struct F {
      const char* name;
      double (*fn)(double);
    };
    // The function pointer type of the field selects the double version of each overloaded std
    // function. std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
    const F rounding[] = {{"math.ceil", std::ceil}, {"math.floor", std::floor}, {"math.round", std::round}, {"math.trunc", std::trunc}};
    for (const F& f : rounding) {
      // Copied so that the lambda captures the pointer by value. The table is local to this call,
      // while the registered implementation outlives it.
      auto fn = f.fn;
      // Adding 5 skips the "math." prefix, so the id for math.ceil is "ceil_double".
      if (Error e = Declare(env, f.name, {OverloadDecl::Global(std::string(f.name + 5) + "_double", {D}, D,
                                                               [fn](std::span<const Value> a, EvalContext&) {
                                                                 return Value::Double(fn(a[0].doubleValue()));
                                                               })}))
        return e;
    }
    // INT64_MIN has no positive counterpart in int64, so it must be caught before the negation,
    // which would be undefined behaviour.
    Error e = Declare(env, "math.abs",
                      {OverloadDecl::Global("math_abs_int", {I}, I, CEL_IMPL {
                         if (a[0].intValue() == INT64_MIN) return Overflow();
                         return Value::Int(a[0].intValue() < 0 ? -a[0].intValue() : a[0].intValue());
                       }),
                       OverloadDecl::Global("math_abs_uint", {U}, U, CEL_IMPL { return a[0]; }),
                       OverloadDecl::Global("math_abs_double", {D}, D, CEL_IMPL { return Value::Double(std::fabs(a[0].doubleValue())); })});
    if (e) return e;
    // The int form subtracts two comparisons: -5 gives 0 - 1 = -1. For doubles NaN is returned as
    // is, and both zeros give 0.0.
    e = Declare(env, "math.sign",
                {OverloadDecl::Global("math_sign_int", {I}, I, CEL_IMPL { return Value::Int((a[0].intValue() > 0) - (a[0].intValue() < 0)); }),
                 OverloadDecl::Global("math_sign_uint", {U}, U, CEL_IMPL { return Value::Uint(a[0].uintValue() > 0 ? 1 : 0); }),
                 OverloadDecl::Global("math_sign_double", {D}, D, CEL_IMPL {
                   double d = a[0].doubleValue();
                   if (std::isnan(d)) return a[0];
                   return Value::Double(d > 0 ? 1.0 : d < 0 ? -1.0 : 0.0);
                 })});
    if (e) return e;
    e = Declare(env, "math.isNaN", {OverloadDecl::Global("math_isNaN_double", {D}, Bo, CEL_IMPL { return Value::Bool(std::isnan(a[0].doubleValue())); })});
    if (e) return e;
    e = Declare(env, "math.isInf", {OverloadDecl::Global("math_isInf_double", {D}, Bo, CEL_IMPL { return Value::Bool(std::isinf(a[0].doubleValue())); })});
    if (e) return e;
    e = Declare(env, "math.isFinite", {OverloadDecl::Global("math_isFinite_double", {D}, Bo, CEL_IMPL { return Value::Bool(std::isfinite(a[0].doubleValue())); })});
    if (e) return e;
    e = Declare(env, "math.bitAnd",
                {OverloadDecl::Global("math_bitAnd_int_int", {I, I}, I, CEL_IMPL { return Value::Int(a[0].intValue() & a[1].intValue()); }),
                 OverloadDecl::Global("math_bitAnd_uint_uint", {U, U}, U, CEL_IMPL { return Value::Uint(a[0].uintValue() & a[1].uintValue()); })});
    if (e) return e;
    e = Declare(env, "math.bitOr",
                {OverloadDecl::Global("math_bitOr_int_int", {I, I}, I, CEL_IMPL { return Value::Int(a[0].intValue() | a[1].intValue()); }),
                 OverloadDecl::Global("math_bitOr_uint_uint", {U, U}, U, CEL_IMPL { return Value::Uint(a[0].uintValue() | a[1].uintValue()); })});
    if (e) return e;
    e = Declare(env, "math.bitXor",
                {OverloadDecl::Global("math_bitXor_int_int", {I, I}, I, CEL_IMPL { return Value::Int(a[0].intValue() ^ a[1].intValue()); }),
                 OverloadDecl::Global("math_bitXor_uint_uint", {U, U}, U, CEL_IMPL { return Value::Uint(a[0].uintValue() ^ a[1].uintValue()); })});
    if (e) return e;
    // On ints this is two's complement, so the complement of 5 is -6; on uints the complement of 0
    // is the largest uint64.
    e = Declare(env, "math.bitNot",
                {OverloadDecl::Global("math_bitNot_int", {I}, I, CEL_IMPL { return Value::Int(~a[0].intValue()); }),
                 OverloadDecl::Global("math_bitNot_uint", {U}, U, CEL_IMPL { return Value::Uint(~a[0].uintValue()); })});
    if (e) return e;
    e = Declare(env, "math.bitShiftLeft",
                {OverloadDecl::Global("math_bitShiftLeft_int_int", {I, I}, I, CEL_IMPL { return shift(a, true); }),
                 OverloadDecl::Global("math_bitShiftLeft_uint_int", {U, I}, U, CEL_IMPL { return shift(a, true); })});
    if (e) return e;
    return Declare(env, "math.bitShiftRight",
                   {OverloadDecl::Global("math_bitShiftRight_int_int", {I, I}, I, CEL_IMPL { return shift(a, false); }),
                    OverloadDecl::Global("math_bitShiftRight_uint_int", {U, I}, U, CEL_IMPL { return shift(a, false); })});
  };
}

}  // namespace ferni::lib::cel
