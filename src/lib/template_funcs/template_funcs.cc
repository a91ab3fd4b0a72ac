/*
 * Builds the function map that templates call and holds the argument helpers its entries share.
 * TextFunctions fills the map once from five registration functions. A registered function such as
 * date first checks its argument count, then converts each argument, and passes on the first Error
 * it meets. The helpers take the function's name so that the messages they build start with it.
 */
#include "lib/template_funcs/template_funcs.h"

#include <cmath>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/template_funcs/func_args.h"

namespace ferni::lib::tmpl {

const FuncMap& TextFunctions() {
  // The static is initialized once even when several threads arrive together, and the map is never
  // deleted, so references to it stay valid through program exit.
  static const FuncMap* const kFuncs = [] {
    auto* m = new FuncMap;
    funcs::addStringFuncs(*m);
    funcs::addCollectionFuncs(*m);
    funcs::addMathFuncs(*m);
    funcs::addConversionFuncs(*m);
    funcs::addTimeFuncs(*m);
    return m;
  }();
  return *kFuncs;
}

namespace funcs {

Error funcError(std::string_view fn, std::string_view message) { return Errorf("%s: %s", fn, message); }

Error checkArgCount(std::string_view fn, Args args, size_t min_args, size_t max_args) {
  size_t n = args.size();
  if (n >= min_args && n <= max_args) return {};
  std::string want;
  // Equality is tested first, so a fixed count reads "want 2", an open one "want at least 1" and a
  // range "want 1 to 2".
  if (min_args == max_args) want = Sprintf("%d", min_args);
  else if (max_args == kAnyCount) want = Sprintf("at least %d", min_args);
  else want = Sprintf("%d to %d", min_args, max_args);
  return Errorf("%s: wrong number of arguments: want %s, got %d", fn, want, n);
}

Result<std::string> stringArg(std::string_view fn, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.string();
    // A missing value reads as empty text rather than an error, while containers and functions are
    // refused.
    case Value::Kind::kNil:
      return std::string();
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kFunction:
      return Errorf("%s: expected a string, got %s", fn, v.TypeName());
    default:
      return v.ToString();
  }
}

Result<int64_t> intArg(std::string_view fn, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.integer();
    case Value::Kind::kNil:
      return int64_t{0};
    case Value::Kind::kUint:
      // Above 2^63-1 the cast below would turn the value negative.
      if (v.unsignedInteger() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Errorf("%s: %d is out of the integer range", fn, v.unsignedInteger());
      return static_cast<int64_t>(v.unsignedInteger());
    case Value::Kind::kFloat: {
      double d = v.floating();
      // NaN fails the first test because it never equals itself, and infinities fail the range
      // tests. The upper bound is exclusive: 2^63 is exact as a double but one too large for
      // int64_t, while -2^63 fits.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return Errorf("%s: %v is not an integer", fn, d);
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kString: {
      Result<int64_t> n = ParseInt(v.string(), 10, 64);
      if (!n.ok()) return Errorf("%s: %q is not an integer", fn, v.string());
      return *n;
    }
    default:
      return Errorf("%s: expected an integer, got %s", fn, v.TypeName());
  }
}

// Integers count as Unix seconds. Unlike intArg, this refuses nil, floats and numeric strings.
Result<Time> timeArg(std::string_view fn, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kTime:
      return v.time();
    case Value::Kind::kInt:
      return Time::FromUnix(v.integer());
    case Value::Kind::kUint:
      if (v.unsignedInteger() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Errorf("%s: %d is out of the time range", fn, v.unsignedInteger());
      return Time::FromUnix(static_cast<int64_t>(v.unsignedInteger()));
    default:
      return Errorf("%s: expected a time, got %s", fn, v.TypeName());
  }
}

// Emptiness goes by kind: the text "0" is not empty but the number 0 is, and NaN is not, since it
// differs from 0.
bool isEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      return true;
    case Value::Kind::kBool:
      return !v.boolean();
    case Value::Kind::kInt:
      return v.integer() == 0;
    case Value::Kind::kUint:
      return v.unsignedInteger() == 0;
    case Value::Kind::kFloat:
      return v.floating() == 0;
    case Value::Kind::kString:
      return v.string().empty();
    case Value::Kind::kList:
      return v.list().empty();
    case Value::Kind::kMap:
      return v.map().empty();
    case Value::Kind::kTime:
      return v.time().IsZero();
    case Value::Kind::kObject:
      return !v.object().Truth();
    case Value::Kind::kFunction:
      return false;
  }
  return false;
}

// The limit itself is allowed: 16,777,216 bytes pass and one more fails. Taking a size instead of
// the text lets a caller check before it builds the result.
Error checkResultBytes(std::string_view fn, size_t size) {
  if (size <= kMaxFuncResultBytes) return {};
  return Errorf("%s: result of %d bytes exceeds the limit of %d bytes", fn, size, kMaxFuncResultBytes);
}

Error checkListLen(std::string_view fn, size_t len) {
  if (len <= kMaxFuncListLen) return {};
  return Errorf("%s: %d elements exceed the limit of %d", fn, len, kMaxFuncListLen);
}

}  // namespace funcs
}  // namespace ferni::lib::tmpl
