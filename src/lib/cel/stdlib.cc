// Operators and the core functions of the language.
#include <cmath>

#include "lib/base/utf8.h"
#include "lib/cel/format_value.h"
#include "lib/cel/stdlib_util.h"
#include "lib/cel/timeutil.h"
#include "lib/cel/regex_limits.h"

namespace ferni::lib::cel {

// Walks the text from its start, decoding one code point per step, so the time grows with
// rune_index. In "héllo" index 2 gives byte 3, since "é" takes two bytes. An index equal to the
// number of code points gives s.size(), the end position; a negative or larger one gives npos.
size_t ByteOffsetOfRune(std::string_view s, int64_t rune_index) {
  if (rune_index < 0) return std::string_view::npos;
  size_t b = 0;
  for (int64_t i = 0; i < rune_index; ++i) {
    // Tested before decoding, so the end offset is reached only when no further code point is
    // asked for; index 4 of a three-letter text stops here.
    if (b >= s.size()) return std::string_view::npos;
    DecodedRune r = DecodeRune(s.substr(b));
    b += r.size;
  }
  return b;
}

// Counts the code points of the first b bytes; a b beyond the end, npos included, counts the whole
// text. For a b on a code point boundary it undoes ByteOffsetOfRune.
int64_t RuneIndexOfByte(std::string_view s, size_t b) { return static_cast<int64_t>(RuneCount(s.substr(0, b))); }

namespace {

// Adds seconds and nanoseconds for both the plus and the minus overloads; for minus the callers
// pass a negated second operand. The flag selects the error text and the normal form: a timestamp
// keeps its nanos in 0..999999999, while a duration's nanos take the sign of its seconds.
Value addTime(int64_t s1, int64_t n1, int64_t s2, int64_t n2, bool timestamp) {
  int64_t s;
  if (__builtin_add_overflow(s1, s2, &s)) return Value::ErrorText(timestamp ? "timestamp overflow" : "duration overflow");
  if (timestamp) {
    int64_t n = n1 + n2;
    s += n / 1000000000;
    n %= 1000000000;
    // The remainder has the sign of the sum, so a negative one borrows a second: 10.2s minus 0.5s
    // arrives as s = 10, n = -300000000 and becomes s = 9, n = 700000000.
    if (n < 0) {
      n += 1000000000;
      --s;
    }
    // Checked after carry and borrow, because either can move the seconds across a bound.
    if (!TimestampInRange(s)) return Value::ErrorText("timestamp overflow");
    return Value::Timestamp(s, static_cast<int32_t>(n));
  }
  // Carry, sign and range of a duration are left to NormalizeDuration, which writes d only on
  // success.
  DurationParts d;
  if (!NormalizeDuration(s, n1 + n2, d)) return Value::ErrorText("duration overflow");
  return Value::Duration(d.seconds, d.nanos);
}

// Three-way comparison behind the four relations: Int -1, 0 or 1, or an error when the kinds have
// no order between them. Numbers of different kinds are compared by CompareNumbers, whose result
// may also be 2 for an unordered pair; relation() depends on that value.
Value compare(std::span<const Value> a) {
  const Value& x = a[0];
  const Value& y = a[1];
  auto num = [](const Value& v) { return v.isInt() || v.isUint() || v.isDouble(); };
  if (num(x) && num(y)) return Value::Int(CompareNumbers(x, y));
  // Past the numeric case both sides must be of one kind, since the accessors below read y as the
  // kind of x.
  if (x.kind() != y.kind()) return NoSuchOverload("compare");
  switch (x.kind()) {
    case Kind::kString:
    case Kind::kBytes: {
      // Byte order, which for valid UTF-8 is also code point order. Only the sign of c has a
      // meaning, so it is reduced to -1, 0 or 1; a raw 2 would be read by relation() as unordered.
      int c = x.str().compare(y.str());
      return Value::Int(c < 0 ? -1 : c > 0 ? 1 : 0);
    }
    // false sorts before true.
    case Kind::kBool: return Value::Int(x.boolValue() == y.boolValue() ? 0 : x.boolValue() ? 1 : -1);
    case Kind::kTimestamp:
    case Kind::kDuration:
      // Seconds decide and nanos break the tie. This also orders negative durations, whose nanos
      // are negative too: -1.5s is (-1, -500000000) and comes before (-1, 0).
      if (x.seconds() != y.seconds()) return Value::Int(x.seconds() < y.seconds() ? -1 : 1);
      return Value::Int(x.nanos() < y.nanos() ? -1 : x.nanos() > y.nanos() ? 1 : 0);
    default: return NoSuchOverload("compare");
  }
}

// Turns a test on compare's outcome into an operator body, so the four operators differ only in
// pred. An error from compare is returned as it is.
template <class Pred>
FunctionImpl relation(Pred pred) {
  return [pred](std::span<const Value> a, EvalContext&) -> Value {
    Value c = compare(a);
    if (c.isError()) return c;
    int64_t r = c.intValue();
    // Must come before pred, which would take 2 for "greater" and make NaN > 1 true.
    if (r == 2) return Value::Bool(false);  // NaN compares false
    return Value::Bool(pred(static_cast<int>(r)));
  };
}

// Declares 14 overloads for each of the four operators: 8 with both sides of one type and 6 that
// mix two number types. They share one implementation, because compare looks at the kinds of the
// values at run time.
Error installRelations(Env& env) {
  struct Op {
    const char* fn;
    const char* id;
    FunctionImpl impl;
  };
  const Op ops[] = {
      {"_<_", "less", relation([](int c) { return c < 0; })},
      {"_<=_", "less_equals", relation([](int c) { return c <= 0; })},
      {"_>_", "greater", relation([](int c) { return c > 0; })},
      {"_>=_", "greater_equals", relation([](int c) { return c >= 0; })},
  };
  // The names become part of the overload ids, as in "less_int64".
  const std::pair<const char*, Type> same[] = {
      {"int64", Type::Int()},   {"uint64", Type::Uint()},     {"double", Type::Double()},
      {"string", Type::String()}, {"bytes", Type::Bytes()},   {"bool", Type::Bool()},
      {"timestamp", Type::Timestamp()}, {"duration", Type::Duration()}};
  const std::pair<const char*, Type> nums[] = {
      {"int64", Type::Int()}, {"uint64", Type::Uint()}, {"double", Type::Double()}};
  for (const auto& op : ops) {
    std::vector<OverloadDecl> ovs;
    for (const auto& [n, t] : same)
      ovs.push_back(OverloadDecl::Global(std::string(op.id) + "_" + n, {t, t}, Type::Bool(), op.impl));
    // Pairs of different number types, with ids such as "less_int64_uint64". Equal pairs are left
    // out because the loop above has already declared those signatures.
    for (const auto& [n1, t1] : nums)
      for (const auto& [n2, t2] : nums)
        if (std::string_view(n1) != n2)
          ovs.push_back(OverloadDecl::Global(std::string(op.id) + "_" + n1 + "_" + n2, {t1, t2}, Type::Bool(), op.impl));
    if (Error e = Declare(env, op.fn, std::move(ovs))) return e;
  }
  return {};
}

// Integer overloads return an error where the result does not fit, instead of wrapping; double
// overloads follow floating-point rules and yield infinity or NaN. Both operands of a number
// overload have the same type. The first failed declaration ends the installation.
Error installArithmetic(Env& env) {
  Type I = Type::Int(), U = Type::Uint(), D = Type::Double(), S = Type::String(), By = Type::Bytes(),
       Ts = Type::Timestamp(), Du = Type::Duration();
  Error e;
  // Concatenations charge the combined size of both operands before building the result, so a
  // spent budget stops the copy itself. Lists are charged per element, strings and bytes per byte.
  // A duration plus a timestamp swaps its operands so that addTime gets the timestamp first.
  e = Declare(env, "_+_",
              {OverloadDecl::Global("add_int64", {I, I}, I, CEL_IMPL {
                 int64_t r;
                 if (__builtin_add_overflow(a[0].intValue(), a[1].intValue(), &r)) return Overflow();
                 return Value::Int(r);
               }),
               OverloadDecl::Global("add_uint64", {U, U}, U, CEL_IMPL {
                 uint64_t r;
                 if (__builtin_add_overflow(a[0].uintValue(), a[1].uintValue(), &r)) return Overflow();
                 return Value::Uint(r);
               }),
               OverloadDecl::Global("add_double", {D, D}, D, CEL_IMPL { return Value::Double(a[0].doubleValue() + a[1].doubleValue()); }),
               OverloadDecl::Global("add_string", {S, S}, S, CEL_IMPL {
                 if (!ctx.charge(a[0].str().size() + a[1].str().size())) return EvalContext::CostError();
                 std::string s;
                 s.reserve(a[0].str().size() + a[1].str().size());
                 s.append(a[0].str()).append(a[1].str());
                 return Value::String(std::move(s));
               }),
               OverloadDecl::Global("add_bytes", {By, By}, By, CEL_IMPL {
                 if (!ctx.charge(a[0].str().size() + a[1].str().size())) return EvalContext::CostError();
                 std::string s;
                 s.append(a[0].str()).append(a[1].str());
                 return Value::Bytes(std::move(s));
               }),
               OverloadDecl::Global("add_list", {Type::List(TA()), Type::List(TA())}, Type::List(TA()), CEL_IMPL {
                 if (!ctx.charge(a[0].list().size() + a[1].list().size())) return EvalContext::CostError();
                 std::vector<Value> l = a[0].list();
                 l.insert(l.end(), a[1].list().begin(), a[1].list().end());
                 return Value::List(std::move(l));
               }),
               OverloadDecl::Global("add_timestamp_duration", {Ts, Du}, Ts, CEL_IMPL {
                 return addTime(a[0].seconds(), a[0].nanos(), a[1].seconds(), a[1].nanos(), true);
               }),
               OverloadDecl::Global("add_duration_timestamp", {Du, Ts}, Ts, CEL_IMPL {
                 return addTime(a[1].seconds(), a[1].nanos(), a[0].seconds(), a[0].nanos(), true);
               }),
               OverloadDecl::Global("add_duration_duration", {Du, Du}, Du, CEL_IMPL {
                 return addTime(a[0].seconds(), a[0].nanos(), a[1].seconds(), a[1].nanos(), false);
               })});
  if (e) return e;
  // Unsigned subtraction below zero, such as 1u - 2u, is an overflow error. The time overloads
  // negate the second operand and reuse addTime; INT64_MIN seconds are refused first, because
  // their negation does not fit in int64. Nanos are widened to 64 bits before they are negated or
  // subtracted. Two timestamps give a duration.
  e = Declare(env, "_-_",
              {OverloadDecl::Global("subtract_int64", {I, I}, I, CEL_IMPL {
                 int64_t r;
                 if (__builtin_sub_overflow(a[0].intValue(), a[1].intValue(), &r)) return Overflow();
                 return Value::Int(r);
               }),
               OverloadDecl::Global("subtract_uint64", {U, U}, U, CEL_IMPL {
                 uint64_t r;
                 if (__builtin_sub_overflow(a[0].uintValue(), a[1].uintValue(), &r)) return Overflow();
                 return Value::Uint(r);
               }),
               OverloadDecl::Global("subtract_double", {D, D}, D, CEL_IMPL { return Value::Double(a[0].doubleValue() - a[1].doubleValue()); }),
               OverloadDecl::Global("subtract_timestamp_timestamp", {Ts, Ts}, Du, CEL_IMPL {
                 int64_t s;
                 if (__builtin_sub_overflow(a[0].seconds(), a[1].seconds(), &s)) return Value::ErrorText("duration overflow");
                 DurationParts d;
                 if (!NormalizeDuration(s, int64_t{a[0].nanos()} - a[1].nanos(), d)) return Value::ErrorText("duration overflow");
                 return Value::Duration(d.seconds, d.nanos);
               }),
               OverloadDecl::Global("subtract_timestamp_duration", {Ts, Du}, Ts, CEL_IMPL {
                 if (a[1].seconds() == INT64_MIN) return Value::ErrorText("timestamp overflow");
                 return addTime(a[0].seconds(), a[0].nanos(), -a[1].seconds(), -int64_t{a[1].nanos()}, true);
               }),
               OverloadDecl::Global("subtract_duration_duration", {Du, Du}, Du, CEL_IMPL {
                 if (a[1].seconds() == INT64_MIN) return Value::ErrorText("duration overflow");
                 return addTime(a[0].seconds(), a[0].nanos(), -a[1].seconds(), -int64_t{a[1].nanos()}, false);
               })});
  if (e) return e;
  // The builtins report a product that does not fit, where plain signed multiplication would be
  // undefined behavior.
  e = Declare(env, "_*_",
              {OverloadDecl::Global("multiply_int64", {I, I}, I, CEL_IMPL {
                 int64_t r;
                 if (__builtin_mul_overflow(a[0].intValue(), a[1].intValue(), &r)) return Overflow();
                 return Value::Int(r);
               }),
               OverloadDecl::Global("multiply_uint64", {U, U}, U, CEL_IMPL {
                 uint64_t r;
                 if (__builtin_mul_overflow(a[0].uintValue(), a[1].uintValue(), &r)) return Overflow();
                 return Value::Uint(r);
               }),
               OverloadDecl::Global("multiply_double", {D, D}, D, CEL_IMPL { return Value::Double(a[0].doubleValue() * a[1].doubleValue()); })});
  if (e) return e;
  // A zero divisor and INT64_MIN / -1 are both undefined for C++ integers, so they are caught
  // before dividing. The quotient is cut toward zero: -7 / 2 gives -3. Doubles have no zero check,
  // and 1.0 / 0.0 is infinity.
  e = Declare(env, "_/_",
              {OverloadDecl::Global("divide_int64", {I, I}, I, CEL_IMPL {
                 if (a[1].intValue() == 0) return Value::ErrorText("division by zero");
                 if (a[0].intValue() == INT64_MIN && a[1].intValue() == -1) return Overflow();
                 return Value::Int(a[0].intValue() / a[1].intValue());
               }),
               OverloadDecl::Global("divide_uint64", {U, U}, U, CEL_IMPL {
                 if (a[1].uintValue() == 0) return Value::ErrorText("division by zero");
                 return Value::Uint(a[0].uintValue() / a[1].uintValue());
               }),
               OverloadDecl::Global("divide_double", {D, D}, D, CEL_IMPL { return Value::Double(a[0].doubleValue() / a[1].doubleValue()); })});
  if (e) return e;
  // The result takes the sign of the dividend: -7 % 2 is -1. INT64_MIN % -1 is refused as in
  // division, because C++ leaves it undefined although the mathematical remainder is 0. There is
  // no double overload.
  e = Declare(env, "_%_",
              {OverloadDecl::Global("modulo_int64", {I, I}, I, CEL_IMPL {
                 if (a[1].intValue() == 0) return Value::ErrorText("modulus by zero");
                 if (a[0].intValue() == INT64_MIN && a[1].intValue() == -1) return Overflow();
                 return Value::Int(a[0].intValue() % a[1].intValue());
               }),
               OverloadDecl::Global("modulo_uint64", {U, U}, U, CEL_IMPL {
                 if (a[1].uintValue() == 0) return Value::ErrorText("modulus by zero");
                 return Value::Uint(a[0].uintValue() % a[1].uintValue());
               })});
  if (e) return e;
  // INT64_MIN has no positive counterpart in int64, hence the check. Unsigned values have no
  // negation overload.
  e = Declare(env, "-_",
              {OverloadDecl::Global("negate_int64", {I}, I, CEL_IMPL {
                 if (a[0].intValue() == INT64_MIN) return Overflow();
                 return Value::Int(-a[0].intValue());
               }),
               OverloadDecl::Global("negate_double", {D}, D, CEL_IMPL { return Value::Double(-a[0].doubleValue()); })});
  return e;
}

// Brings an int, a uint or a whole-valued double to one signed index, then checks it against the
// list. Positions start at 0, and a negative index is an error, not a count from the end.
Value indexList(const Value& l, const Value& i) {
  int64_t idx;
  if (i.isInt()) {
    idx = i.intValue();
  } else if (i.isUint()) {
    // Larger values would turn negative in the cast below.
    if (i.uintValue() > static_cast<uint64_t>(INT64_MAX)) return Value::ErrorText("index out of range");
    idx = static_cast<int64_t>(i.uintValue());
  } else if (i.isDouble() && std::trunc(i.doubleValue()) == i.doubleValue() && std::fabs(i.doubleValue()) < 9e18) {
    // The condition above has already turned away fractions, NaN, which is unequal to itself, and,
    // through the 9e18 bound, infinities and values too large for this cast. So 2.0 selects the
    // third element and 1.5 is an unsupported index.
    idx = static_cast<int64_t>(i.doubleValue());
  } else {
    return Value::ErrorText("unsupported index type '" + std::string(i.typeName()) + "' in list");
  }
  const auto& items = l.list();
  // The negative test comes first; the cast to unsigned would make -1 a huge number.
  if (idx < 0 || static_cast<uint64_t>(idx) >= items.size())
    return Value::ErrorText("index out of range: " + std::to_string(idx));
  return items[static_cast<size_t>(idx)];
}

// Looks up one key. A key of another kind than the five accepted is an error of its own, distinct
// from the one for a missing key.
Value indexMap(const Value& m, const Value& k) {
  if (!(k.isString() || k.isInt() || k.isUint() || k.isBool() || k.isDouble()))
    return Value::ErrorText("unsupported map key type: " + std::string(k.typeName()));
  ptrdiff_t i = m.map().find(k);
  // find reports a missing key with a negative position; otherwise the position is an index into
  // entries.
  if (i < 0) return NoSuchKey(k);
  return m.map().entries[static_cast<size_t>(i)].second;
}

// Linear search in which a match outweighs errors: comparisons giving error, false, true yield
// true, while error, false yields the error. An empty list yields false.
Value inList(const Value& x, const Value& l, EvalContext& ctx) {
  Value err;
  bool haveErr = false;
  uint64_t work = 0;
  for (const Value& e : l.list()) {
    // Work is charged in batches of about 1024 units, so a long list stops soon after the budget
    // runs out without a charge for every element.
    if (work >= 1024) {
      if (!ctx.charge(work)) return EvalContext::CostError();
      work = 0;
    }
    Value r = Equal(x, e, &work);
    if (r.isBool()) {
      // The work since the last batch is still owed; if it cannot be paid, the cost error replaces
      // the match.
      if (r.boolValue()) return ctx.charge(work) ? r : EvalContext::CostError();
    } else if (!haveErr) {
      // Only the first error is kept, and the search goes on because a later element may still
      // match.
      err = r;
      haveErr = true;
    }
  }
  if (!ctx.charge(work)) return EvalContext::CostError();
  return haveErr ? err : Value::Bool(false);
}

// Equality costs the elements and text it compares.
Value equalCharged(const Value& a, const Value& b, EvalContext& ctx) {
  uint64_t work = 0;
  Value r = Equal(a, b, &work);
  // The amount is known only once the comparison has run, so it is charged afterwards; a refused
  // charge replaces the result.
  if (!ctx.charge(work)) return EvalContext::CostError();
  return r;
}

// Declares indexing, membership and size. The type parameters tie a container to its parts:
// indexing a map of A to B takes an A and gives a B.
Error installCollections(Env& env) {
  Type A = TA(), B = TB();
  Error e;
  e = Declare(env, "_[_]",
              {OverloadDecl::Global("index_list", {Type::List(A), Type::Int()}, A, CEL_IMPL { return indexList(a[0], a[1]); }),
               OverloadDecl::Global("index_list_uint", {Type::List(A), Type::Uint()}, A, CEL_IMPL { return indexList(a[0], a[1]); }),
               OverloadDecl::Global("index_map", {Type::Map(A, B), A}, B, CEL_IMPL { return indexMap(a[0], a[1]); })});
  if (e) return e;
  // Membership in a list compares element by element and charges for it; membership in a map is a
  // single key lookup.
  e = Declare(env, "@in",
              {OverloadDecl::Global("in_list", {A, Type::List(A)}, Type::Bool(), CEL_IMPL { return inList(a[0], a[1], ctx); }),
               OverloadDecl::Global("in_map", {A, Type::Map(A, B)}, Type::Bool(), CEL_IMPL {
                 return Value::Bool(a[1].map().find(a[0]) >= 0);
               })});
  if (e) return e;
  // One body serves all the size overloads by switching on the kind. A string counts code points
  // and bytes count bytes, so "é" has size 1 as a string and 2 as bytes.
  auto sizeOf = CEL_IMPL {
    const Value& v = a[0];
    switch (v.kind()) {
      case Kind::kString: return Value::Int(static_cast<int64_t>(RuneCount(v.str())));
      case Kind::kBytes: return Value::Int(static_cast<int64_t>(v.str().size()));
      case Kind::kList: return Value::Int(static_cast<int64_t>(v.list().size()));
      case Kind::kMap: return Value::Int(static_cast<int64_t>(v.map().entries.size()));
      default: return NoSuchOverload("size");
    }
  };
  std::vector<OverloadDecl> sizes;
  const std::pair<const char*, Type> kinds[] = {{"string", Type::String()},
                                                {"bytes", Type::Bytes()},
                                                {"list", Type::List(A)},
                                                {"map", Type::Map(A, B)}};
  // Each kind gets a call form and a member form, size(x) and x.size(), with ids such as
  // "size_string" and "string_size".
  for (const auto& [n, t] : kinds) {
    sizes.push_back(OverloadDecl::Global(std::string("size_") + n, {t}, Type::Int(), sizeOf));
    sizes.push_back(OverloadDecl::Member(std::string(n) + "_size", {t}, Type::Int(), sizeOf));
  }
  return Declare(env, "size", std::move(sizes));
}

// A pattern only known at evaluation is compiled at every call, under the
// program's regex limits; compiling and matching are charged.
Value regexMatch(std::span<const Value> a, EvalContext& ctx) {
  // Both bounds come from the evaluation context, not from the defaults of RegexLimits.
  RegexLimits limits{ctx.maxRegexSize(), ctx.maxRegexProgram()};
  uint64_t cost = 0;
  Result<LimitedRegex> re = CompileLimitedRegex(a[1].str(), limits, &cost);
  // Charged before the compile result is looked at, so a pattern that was refused or malformed
  // still costs its attempt.
  if (!ctx.charge(cost)) return EvalContext::CostError();
  if (!re.ok()) return Value::Error(re.error());
  // The match is paid for before it runs. A text of 6400 bytes and a program of 640 instructions
  // cost 1 + 800 + 6400 * 10 / 64 = 1801 units.
  if (!ctx.charge(RegexMatchCost(a[0].str().size(), re->program_size))) return EvalContext::CostError();
  return Value::Bool(re->re.MatchString(a[0].str()));
}

// The three plain searches compare bytes exactly, with no case folding. An empty argument is found
// in every string, so they return true for it.
Error installStrings(Env& env) {
  Type S = Type::String(), Bo = Type::Bool();
  Error e;
  e = Declare(env, "contains", {OverloadDecl::Member("contains_string", {S, S}, Bo, CEL_IMPL {
                return Value::Bool(a[0].str().find(a[1].str()) != std::string_view::npos);
              })});
  if (e) return e;
  e = Declare(env, "startsWith", {OverloadDecl::Member("starts_with_string", {S, S}, Bo, CEL_IMPL {
                return Value::Bool(a[0].str().starts_with(a[1].str()));
              })});
  if (e) return e;
  e = Declare(env, "endsWith", {OverloadDecl::Member("ends_with_string", {S, S}, Bo, CEL_IMPL {
                return Value::Bool(a[0].str().ends_with(a[1].str()));
              })});
  if (e) return e;
  // Call form and member form put the text in a[0] and the pattern in a[1], so one function serves
  // both.
  return Declare(env, "matches",
                 {OverloadDecl::Global("matches", {S, S}, Bo, regexMatch),
                  OverloadDecl::Member("matches_string", {S, S}, Bo, regexMatch)});
}

// Declares the logical operators and equality. The and, or and conditional overloads are given no
// implementation, only types; the conditional uses one parameter for both branches and the result,
// so they must agree.
Error installLogic(Env& env) {
  Type Bo = Type::Bool(), A = TA();
  Error e;
  e = Declare(env, "!_", {OverloadDecl::Global("logical_not", {Bo}, Bo, CEL_IMPL { return Value::Bool(!a[0].boolValue()); })});
  if (e) return e;
  // Evaluated by dedicated nodes; declared for the checker.
  e = Declare(env, "_&&_", {OverloadDecl::Global("logical_and", {Bo, Bo}, Bo)});
  if (e) return e;
  e = Declare(env, "_||_", {OverloadDecl::Global("logical_or", {Bo, Bo}, Bo)});
  if (e) return e;
  e = Declare(env, "_?_:_", {OverloadDecl::Global("conditional", {Bo, A, A}, A)});
  if (e) return e;
  // False only for the bool false; true, an error or any other value gives true.
  OverloadDecl nsf = OverloadDecl::Global("not_strictly_false", {Bo}, Bo, CEL_IMPL {
    return Value::Bool(!a[0].isBool() || a[0].boolValue());
  });
  // Must be set before nsf is copied into the list below. The flag is what lets an error argument
  // reach the body, where the isBool test handles it.
  nsf.non_strict = true;
  e = Declare(env, "@not_strictly_false", {nsf});
  if (e) return e;
  e = Declare(env, "_==_", {OverloadDecl::Global("equals", {A, A}, Bo, CEL_IMPL { return equalCharged(a[0], a[1], ctx); })});
  if (e) return e;
  // Only a bool is negated. An error from the comparison passes through, so operands that cannot
  // be compared do not count as different.
  return Declare(env, "_!=_", {OverloadDecl::Global("not_equals", {A, A}, Bo, CEL_IMPL {
                   Value r = equalCharged(a[0], a[1], ctx);
                   return r.isBool() ? Value::Bool(!r.boolValue()) : r;
                 })});
}

}  // namespace

// Fills env with the macros and then each group of functions. It returns at the first error and
// leaves what was already added in place, so an env whose installation failed is incomplete.
Error InstallStandardLibrary(Env& env) {
  for (auto& m : StandardMacros()) env.addMacro(std::move(m));
  if (Error e = installLogic(env)) return e;
  if (Error e = installArithmetic(env)) return e;
  if (Error e = installRelations(env)) return e;
  if (Error e = installCollections(env)) return e;
  if (Error e = installStrings(env)) return e;
  if (Error e = InstallConversions(env)) return e;
  return InstallTimeFunctions(env);
}

}  // namespace ferni::lib::cel
