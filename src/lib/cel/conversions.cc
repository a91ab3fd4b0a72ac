// Type conversions: int() uint() double() string() bytes() bool() dyn()
// type() timestamp() duration().
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/base/utf8.h"
#include "lib/cel/format_value.h"
#include "lib/cel/stdlib_util.h"
#include "lib/cel/timeutil.h"

namespace ferni::lib::cel {

namespace {

// Builds the failure as an error value instead of throwing, so that an overload can return it
// directly as its result. The text holds the debug form of the value and the name of the target
// type.
Value convError(const Value& v, std::string_view to) {
  std::string msg = "cannot convert ";
  msg.append(v.debugString(64)).append(" to ").append(to);
  return Value::ErrorText(std::move(msg));
}

// Parses the whole of s as a decimal integer and returns whether that worked; the callers use it
// with int64_t and uint64_t. An empty string, leading spaces, trailing text and a number that does
// not fit T give false. On failure out may be left unset, so callers must test the result before
// they read it.
template <class T>
bool parseInteger(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars does not accept a leading plus sign, so it is dropped here: "+42" is parsed as
  // "42". A lone "+" leaves an empty range, which from_chars reports as an error.
  if (s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: ec reports missing digits or overflow, ptr reveals leftover text.
  // "0x10" stops after the 0 without an error and fails only through ptr.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string runtimeTypeName(const Value& v) { return std::string(v.typeName()); }

}  // namespace

// Declares one function for each target type, with one overload for each accepted source type. The
// first Declare that fails ends the installation and its error is returned.
Error InstallConversions(Env& env) {
  Type I = Type::Int(), U = Type::Uint(), D = Type::Double(), S = Type::String(), By = Type::Bytes(),
       Bo = Type::Bool(), Ts = Type::Timestamp(), Du = Type::Duration();
  // Shared by the overloads whose source and target types are equal, and by dyn(): the argument is
  // handed back unchanged.
  auto identity = CEL_IMPL { return a[0]; };
  Error e;
  // A uint above INT64_MAX is an overflow error. The range test for doubles is negated so that
  // NaN, which fails both comparisons, ends in Overflow too; 2^63 is excluded because it is one
  // past INT64_MAX. The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. A timestamp
  // gives its whole seconds and drops the nanos.
  e = Declare(env, "int",
              {OverloadDecl::Global("int64_to_int64", {I}, I, identity),
               OverloadDecl::Global("uint64_to_int64", {U}, I, CEL_IMPL {
                 if (a[0].uintValue() > static_cast<uint64_t>(INT64_MAX)) return Overflow();
                 return Value::Int(static_cast<int64_t>(a[0].uintValue()));
               }),
               OverloadDecl::Global("double_to_int64", {D}, I, CEL_IMPL {
                 double d = a[0].doubleValue();
                 if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return Overflow();
                 return Value::Int(static_cast<int64_t>(d));
               }),
               OverloadDecl::Global("string_to_int64", {S}, I, CEL_IMPL {
                 int64_t v;
                 if (!parseInteger(a[0].str(), v)) return convError(a[0], "int");
                 return Value::Int(v);
               }),
               OverloadDecl::Global("timestamp_to_int64", {Ts}, I, CEL_IMPL { return Value::Int(a[0].seconds()); })});
  if (e) return e;
  // Negative ints are errors instead of wrapping to huge values. The lower bound for doubles is
  // -1.0 and not 0 because the cast drops the fraction: -0.5 gives 0, while -1.0 overflows. NaN
  // and 2^64, one past the largest uint64_t, overflow as well.
  e = Declare(env, "uint",
              {OverloadDecl::Global("uint64_to_uint64", {U}, U, identity),
               OverloadDecl::Global("int64_to_uint64", {I}, U, CEL_IMPL {
                 if (a[0].intValue() < 0) return Overflow();
                 return Value::Uint(static_cast<uint64_t>(a[0].intValue()));
               }),
               OverloadDecl::Global("double_to_uint64", {D}, U, CEL_IMPL {
                 double d = a[0].doubleValue();
                 if (!(d > -1.0 && d < 18446744073709551616.0)) return Overflow();
                 return Value::Uint(static_cast<uint64_t>(d));
               }),
               OverloadDecl::Global("string_to_uint64", {S}, U, CEL_IMPL {
                 uint64_t v;
                 if (!parseInteger(a[0].str(), v)) return convError(a[0], "uint");
                 return Value::Uint(v);
               })});
  if (e) return e;
  // Integers beyond 2^53 in magnitude may be rounded. strtod needs NUL-terminated text, hence the
  // string copy. It would skip leading whitespace, so that is refused beforehand; the unsigned
  // char cast is there because isspace is undefined for negative values. Requiring end to reach
  // the full length rejects "1.5x" and also text with an embedded NUL, where strtod stops early.
  e = Declare(env, "double",
              {OverloadDecl::Global("double_to_double", {D}, D, identity),
               OverloadDecl::Global("int64_to_double", {I}, D, CEL_IMPL { return Value::Double(static_cast<double>(a[0].intValue())); }),
               OverloadDecl::Global("uint64_to_double", {U}, D, CEL_IMPL { return Value::Double(static_cast<double>(a[0].uintValue())); }),
               OverloadDecl::Global("string_to_double", {S}, D, CEL_IMPL {
                 std::string s(a[0].str());
                 if (s.empty() || s.size() > 512 || std::isspace(static_cast<unsigned char>(s[0]))) return convError(a[0], "double");
                 char* end = nullptr;
                 double d = std::strtod(s.c_str(), &end);
                 if (end != s.c_str() + s.size()) return convError(a[0], "double");
                 return Value::Double(d);
               })});
  if (e) return e;
  // Bytes must be valid UTF-8 to become a string, and their length is charged to the evaluation
  // budget before the result is built. In the dyn overload an object may convert itself, a string
  // passes through and a type gives its text; other values end in a conversion error.
  e = Declare(env, "string",
              {OverloadDecl::Global("string_to_string", {S}, S, identity),
               OverloadDecl::Global("int64_to_string", {I}, S, CEL_IMPL { return Value::String(std::to_string(a[0].intValue())); }),
               OverloadDecl::Global("uint64_to_string", {U}, S, CEL_IMPL { return Value::String(std::to_string(a[0].uintValue())); }),
               OverloadDecl::Global("double_to_string", {D}, S, CEL_IMPL { return Value::String(FormatDouble(a[0].doubleValue())); }),
               OverloadDecl::Global("bool_to_string", {Bo}, S, CEL_IMPL { return Value::String(a[0].boolValue() ? "true" : "false"); }),
               OverloadDecl::Global("bytes_to_string", {By}, S, CEL_IMPL {
                 if (!ValidUTF8(a[0].str())) return Value::ErrorText("invalid UTF-8 in bytes, cannot convert to string");
                 if (!ctx.charge(a[0].str().size())) return EvalContext::CostError();
                 return Value::String(a[0].str());
               }),
               OverloadDecl::Global("timestamp_to_string", {Ts}, S, CEL_IMPL { return Value::String(FormatTimestamp(a[0].seconds(), a[0].nanos())); }),
               OverloadDecl::Global("duration_to_string", {Du}, S, CEL_IMPL { return Value::String(FormatDuration(a[0].seconds(), a[0].nanos())); }),
               // Embedder objects may convert themselves to string.
               OverloadDecl::Global("dyn_to_string", {Type::Dyn()}, S, CEL_IMPL {
                 if (a[0].isObject()) return a[0].object()->convertToType("string");
                 if (a[0].isString()) return a[0];
                 if (a[0].isType()) return Value::String(a[0].str());
                 return convError(a[0], "string");
               })});
  if (e) return e;
  // Unlike the opposite direction this needs no UTF-8 check, but the length is charged in the same
  // way, and a spent budget gives the cost error instead of the bytes.
  e = Declare(env, "bytes",
              {OverloadDecl::Global("bytes_to_bytes", {By}, By, identity),
               OverloadDecl::Global("string_to_bytes", {S}, By, CEL_IMPL {
                 if (!ctx.charge(a[0].str().size())) return EvalContext::CostError();
                 return Value::Bytes(a[0].str());
               })});
  if (e) return e;
  // Only the listed spellings convert. Others, such as "tRUE", "yes" or an empty string, are
  // errors and do not count as false.
  e = Declare(env, "bool",
              {OverloadDecl::Global("bool_to_bool", {Bo}, Bo, identity),
               OverloadDecl::Global("string_to_bool", {S}, Bo, CEL_IMPL {
                 std::string_view s = a[0].str();
                 if (s == "true" || s == "TRUE" || s == "True" || s == "t" || s == "1") return Value::Bool(true);
                 if (s == "false" || s == "FALSE" || s == "False" || s == "f" || s == "0") return Value::Bool(false);
                 return convError(a[0], "bool");
               })});
  if (e) return e;
  // The value itself is untouched; what changes is the declared result type, which becomes dyn for
  // the checker.
  e = Declare(env, "dyn", {OverloadDecl::Global("to_dyn", {TA()}, Type::Dyn(), identity)});
  if (e) return e;
  // The answer is taken from the value at run time, so an argument declared as dyn still reports
  // the type it really holds.
  e = Declare(env, "type", {OverloadDecl::Global("type", {TA()}, Type::TypeOf(TA()), CEL_IMPL {
                return Value::Type(runtimeTypeName(a[0]));
              })});
  if (e) return e;
  // A parse failure is passed on with the parser's own error. An int counts seconds since the Unix
  // epoch; it is range-checked before the timestamp is built and gets zero nanos.
  e = Declare(env, "timestamp",
              {OverloadDecl::Global("timestamp_to_timestamp", {Ts}, Ts, identity),
               OverloadDecl::Global("string_to_timestamp", {S}, Ts, CEL_IMPL {
                 Result<Timestamp> t = ParseTimestamp(a[0].str());
                 if (!t.ok()) return Value::Error(t.error());
                 return Value::Timestamp(t->seconds, t->nanos);
               }),
               OverloadDecl::Global("int64_to_timestamp", {I}, Ts, CEL_IMPL {
                 if (!TimestampInRange(a[0].intValue())) return Value::ErrorText("timestamp out of range");
                 return Value::Timestamp(a[0].intValue(), 0);
               })});
  if (e) return e;
  // Only a duration or a string is accepted here; an int has no overload, so a bare number of
  // seconds does not convert.
  return Declare(env, "duration",
                 {OverloadDecl::Global("duration_to_duration", {Du}, Du, identity),
                  OverloadDecl::Global("string_to_duration", {S}, Du, CEL_IMPL {
                    Result<DurationParts> d = ParseDuration(a[0].str());
                    if (!d.ok()) return Value::Error(d.error());
                    return Value::Duration(d->seconds, d->nanos);
                  })});
}

namespace {

// One enum serves both getters below, but durationGetter answers only the last four values.
enum Getter { kFullYear, kMonth, kDate, kDayOfMonth, kDayOfWeek, kDayOfYear, kHours, kMinutes, kSeconds, kMillis };

// Serves both overloads of a timestamp getter and tells them apart by the argument count: a[0] is
// the timestamp, a[1] the optional zone. Without a zone the fields are in UTC.
Value timestampGetter(std::span<const Value> a, Getter what, EvalContext& ctx) {
  int64_t secs = a[0].seconds();
  if (a.size() > 1) {
    // A zone name may mean a look-up in the system's zone files.
    if (!ctx.charge(1 + a[1].str().size())) return EvalContext::CostError();
    // The offset is asked for at this very instant, since a zone's offset can change over the
    // year. Adding it makes CivilFromUnix yield local fields: with an offset of 3600, 23:30
    // becomes 00:30 on the next day, so date and weekday move too.
    Result<int64_t> off = ZoneOffset(a[1].str(), secs);
    if (!off.ok()) return Value::Error(off.error());
    secs += *off;
  }
  Civil c = CivilFromUnix(secs);
  switch (what) {
    case kFullYear: return Value::Int(c.year);
    // The result is one less than c.month, so a c.month of 3 is returned as 2.
    case kMonth: return Value::Int(c.month - 1);
    case kDate: return Value::Int(c.day);
    // Counts from zero where kDate counts from one: for the 15th, kDate gives 15 and this gives
    // 14.
    case kDayOfMonth: return Value::Int(c.day - 1);
    case kDayOfWeek: return Value::Int(c.weekday);
    case kDayOfYear: return Value::Int(c.yearday);
    case kHours: return Value::Int(c.hour);
    case kMinutes: return Value::Int(c.minute);
    case kSeconds: return Value::Int(c.second);
    // Read from the original argument, as a zone shifts whole seconds only. This is just the part
    // within the second: 123456789 nanos give 123.
    case kMillis: return Value::Int(a[0].nanos() / 1000000);
  }
  return NoSuchOverload("getter");
}

// Returns the whole duration in the chosen unit, not a clock field: 3725 seconds give 1 hour, 62
// minutes or 3725 seconds. Division truncates toward zero, so -90 seconds give -1 minute.
Value durationGetter(const Value& d, Getter what) {
  int64_t s = d.seconds();
  switch (what) {
    case kHours: return Value::Int(s / 3600);
    case kMinutes: return Value::Int(s / 60);
    case kSeconds: return Value::Int(s);
    // Unlike the timestamp case this includes the seconds: 1 second and 500000000 nanos give 1500.
    case kMillis: return Value::Int(s * 1000 + d.nanos() / 1000000);
    default: return NoSuchOverload("getter");
  }
}

}  // namespace

Error InstallTimeFunctions(Env& env) {
  struct G {
    const char* name;
    const char* id;
    Getter g;
    bool duration;
  };
  const G getters[] = {{"getFullYear", "full_year", kFullYear, false},
                       {"getMonth", "month", kMonth, false},
                       {"getDate", "date", kDate, false},
                       {"getDayOfMonth", "day_of_month", kDayOfMonth, false},
                       {"getDayOfWeek", "day_of_week", kDayOfWeek, false},
                       {"getDayOfYear", "day_of_year", kDayOfYear, false},
                       {"getHours", "hours", kHours, true},
                       {"getMinutes", "minutes", kMinutes, true},
                       {"getSeconds", "seconds", kSeconds, true},
                       {"getMilliseconds", "milliseconds", kMillis, true}};
  // Each row becomes one member function. getHours, for example, gets the IDs timestamp_to_hours,
  // timestamp_to_hours_with_tz and duration_to_hours.
  for (const G& g : getters) {
    // Copied so that the lambdas capture a plain value; they outlive both g and the getters array.
    Getter what = g.g;
    FunctionImpl ts = [what](std::span<const Value> a, EvalContext& ctx) { return timestampGetter(a, what, ctx); };
    std::vector<OverloadDecl> ovs{
        OverloadDecl::Member(std::string("timestamp_to_") + g.id, {Type::Timestamp()}, Type::Int(), ts),
        OverloadDecl::Member(std::string("timestamp_to_") + g.id + "_with_tz", {Type::Timestamp(), Type::String()},
                             Type::Int(), ts)};
    // The calendar getters have no meaning for a duration, so only rows with the flag get this
    // overload.
    if (g.duration)
      ovs.push_back(OverloadDecl::Member(std::string("duration_to_") + g.id, {Type::Duration()}, Type::Int(),
                                         [what](std::span<const Value> a, EvalContext&) { return durationGetter(a[0], what); }));
    if (Error e = Declare(env, g.name, std::move(ovs))) return e;
  }
  return {};
}

}  // namespace ferni::lib::cel
