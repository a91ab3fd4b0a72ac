// add sub mul div mod max min atoi
#include <limits>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/template_funcs/func_args.h"

namespace ferni::lib::tmpl::funcs {
namespace {

using BinaryOp = Result<int64_t> (*)(std::string_view fn, int64_t a, int64_t b);

Error overflow(std::string_view fn) { return funcError(fn, "integer overflow"); }

Result<int64_t> addOp(std::string_view fn, int64_t a, int64_t b) {
  int64_t r;
  // The builtin reports whether the exact sum fits in r. A plain a + b would be undefined
  // behaviour on signed overflow, so it could not be tested afterwards.
  if (__builtin_add_overflow(a, b, &r)) return overflow(fn);
  return r;
}
Result<int64_t> subOp(std::string_view fn, int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return overflow(fn);
  return r;
}
Result<int64_t> mulOp(std::string_view fn, int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return overflow(fn);
  return r;
}
Result<int64_t> divOp(std::string_view fn, int64_t a, int64_t b) {
  if (b == 0) return funcError(fn, "division by zero");
  // The one quotient that does not fit: the result would be 2^63, one above the largest int64.
  if (a == std::numeric_limits<int64_t>::min() && b == -1) return overflow(fn);
  // Division truncates toward zero, so -7 / 2 gives -3.
  return a / b;
}
Result<int64_t> modOp(std::string_view fn, int64_t a, int64_t b) {
  if (b == 0) return funcError(fn, "division by zero");
  if (b == -1) return int64_t{0};  // INT64_MIN % -1 traps on some machines
  // The remainder takes the sign of a: -7 % 2 gives -1.
  return a % b;
}
Result<int64_t> maxOp(std::string_view, int64_t a, int64_t b) { return a > b ? a : b; }
Result<int64_t> minOp(std::string_view, int64_t a, int64_t b) { return a < b ? a : b; }

// Folds the arguments from the left with op.
void addFold(FuncMap& m, std::string name, size_t min_args, size_t max_args, BinaryOp op) {
  m[name] = [name, min_args, max_args, op](Args args) -> Result<Value> {
    if (Error e = checkArgCount(name, args, min_args, max_args)) return e;
    int64_t acc = 0;
    for (size_t i = 0; i < args.size(); i++) {
      Result<int64_t> n = intArg(name, args[i]);
      if (!n.ok()) return n.error();
      // The first argument seeds the result, because a start of 0 would be wrong for mul, max and
      // min. With a single argument op is not called and the number comes back as it is.
      if (i == 0) {
        acc = *n;
        continue;
      }
      // Overflow is checked at every step, so adding 1 and then -1 to the largest int64 fails
      // although the final sum would fit.
      Result<int64_t> r = op(name, acc, *n);
      if (!r.ok()) return r.error();
      acc = *r;
    }
    return Value(acc);
  };
}

// atoi S: the decimal integer in S, 0 when there is none.
Result<Value> atoi(Args args) {
  if (Error e = checkArgCount("atoi", args, 1, 1)) return e;
  if (args[0].kind() == Value::Kind::kInt) return args[0];
  Result<std::string> s = stringArg("atoi", args[0]);
  if (!s.ok()) return s.error();
  // Text that ParseInt refuses gives 0 instead of an error; arguments that stringArg refuses still
  // fail above.
  return Value(ParseInt(*s, 10, 64).valueOr(0));
}

}  // namespace

void addMathFuncs(FuncMap& m) {
  addFold(m, "add", 1, kAnyCount, addOp);
  // Exactly two arguments, since the order matters: sub 10 3 is 10 - 3 = 7.
  addFold(m, "sub", 2, 2, subOp);
  addFold(m, "mul", 1, kAnyCount, mulOp);
  addFold(m, "div", 2, 2, divOp);
  addFold(m, "mod", 2, 2, modOp);
  addFold(m, "max", 1, kAnyCount, maxOp);
  addFold(m, "min", 1, kAnyCount, minOp);
  m["atoi"] = atoi;
}

}  // namespace ferni::lib::tmpl::funcs
