// The built-in functions: comparison, indexing, printing and escaping.
#include <cmath>
#include <compare>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/utf8.h"
#include "lib/template/set.h"

namespace ferni::lib::tmpl::internal {

namespace {

using Kind = Value::Kind;

// Shared wording for the functions that check their operand count; want is free text such as "2"
// or "at least 1", so a caller can state an exact count or a minimum.
Error wrongArgs(std::string_view name, std::string_view want, size_t got) {
  return Error("wrong number of args for " + std::string(name) + ": want " + std::string(want) + " got " +
               std::to_string(got));
}

bool isNumber(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kUint || v.kind() == Kind::kFloat; }

// Integers, unsigned integers and floats compare by value across kinds.
std::partial_ordering compareNumbers(const Value& a, const Value& b) {
  // One float operand is enough to move both sides to double, so the integer 2 and the float 2.5
  // compare as 2.0 and 2.5.
  if (a.kind() == Kind::kFloat || b.kind() == Kind::kFloat) {
    auto f = [](const Value& v) {
      switch (v.kind()) {
        case Kind::kInt: return static_cast<double>(v.integer());
        case Kind::kUint: return static_cast<double>(v.unsignedInteger());
        default: return v.floating();
      }
    };
    // With a NaN on either side the result is unordered, which is why this function returns a
    // partial ordering.
    return f(a) <=> f(b);
  }
  if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return a.integer() <=> b.integer();
  if (a.kind() == Kind::kUint && b.kind() == Kind::kUint) return a.unsignedInteger() <=> b.unsignedInteger();
  // In mixed signed and unsigned comparisons the sign is settled before any cast. Cast directly,
  // -1 would become 18446744073709551615 and rank above every smaller unsigned value.
  if (a.kind() == Kind::kInt) {
    if (a.integer() < 0) return std::partial_ordering::less;
    return static_cast<uint64_t>(a.integer()) <=> b.unsignedInteger();
  }
  if (b.integer() < 0) return std::partial_ordering::greater;
  return a.unsignedInteger() <=> static_cast<uint64_t>(b.integer());
}

// Backs both eq and ne. Nil is handled first, so comparing nil with a string gives false and not a
// type error; numbers come next, so that an int and a float can be equal although their kinds
// differ. After that, differing kinds are an error.
Result<bool> equal(const Value& a, const Value& b) {
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  if (isNumber(a) && isNumber(b)) return compareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return Error("incompatible types for comparison");
  switch (a.kind()) {
    case Kind::kBool: return a.boolean() == b.boolean();
    case Kind::kString: return a.string() == b.string();
    case Kind::kTime: return a.time().Equal(b.time());
    default: return Error("non-comparable type " + std::string(a.TypeName()));
  }
}

// Backs lt, le, gt and ge, and accepts less than equal does: nil and booleans are rejected here.
// The operand check precedes the kind check, so true against 1 reports an invalid type, while 1
// against "a" reports incompatible types.
Result<std::partial_ordering> order(const Value& a, const Value& b) {
  bool a_ok = isNumber(a) || a.kind() == Kind::kString || a.kind() == Kind::kTime;
  bool b_ok = isNumber(b) || b.kind() == Kind::kString || b.kind() == Kind::kTime;
  if (!a_ok || !b_ok) return Error("invalid type for comparison");
  if (isNumber(a) && isNumber(b)) return compareNumbers(a, b);
  if (a.kind() != b.kind()) return Error("incompatible types for comparison");
  // The int from compare is turned into an ordering by comparing it with 0; strings are ordered by
  // their bytes.
  if (a.kind() == Kind::kString) return a.string().compare(b.string()) <=> 0;
  return a.time() <=> b.time();
}

// Brings both integer kinds to int64_t for index and slice. Floats are refused even when whole,
// and negative values pass through, so each caller must do its own range check.
Result<int64_t> toIndex(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return v.integer();
    case Kind::kUint:
      // Tested before the cast, since a larger value would turn negative as an int64_t.
      if (v.unsignedInteger() > static_cast<uint64_t>(INT64_MAX)) return Error("index out of range");
      return static_cast<int64_t>(v.unsignedInteger());
    default: return Error("cannot index slice/array with type " + std::string(v.TypeName()));
  }
}

// Walks down one key at a time, with cur holding the value reached so far. With no keys the item
// itself is returned, whatever its kind.
Result<Value> index(Args a) {
  if (a.empty()) return wrongArgs("index", "at least 1", 0);
  Value cur = a[0];
  for (size_t i = 1; i < a.size(); i++) {
    const Value& key = a[i];
    switch (cur.kind()) {
      // Indexing nil gives nil at once and leaves the remaining keys unexamined, so a lookup
      // through an absent map entry ends in nil and not in an error.
      case Kind::kNil: return Value();
      case Kind::kList: {
        auto n = toIndex(key);
        if (!n) return n.error();
        const List& l = cur.list();
        if (*n < 0 || static_cast<uint64_t>(*n) >= l.size())
          return Error("index out of range: " + std::to_string(*n));
        // l refers to storage reached through cur, so the element is copied out before cur is
        // overwritten; assigning it straight from l would read from a list that the assignment may
        // be releasing.
        Value next = l[static_cast<size_t>(*n)];
        cur = std::move(next);
        break;
      }
      case Kind::kString: {
        auto n = toIndex(key);
        if (!n) return n.error();
        const std::string& s = cur.string();
        if (*n < 0 || static_cast<uint64_t>(*n) >= s.size())
          return Error("index out of range: " + std::to_string(*n));
        // A string is indexed by byte and yields an integer: index 0 of "abc" is 97. The step
        // through unsigned char keeps bytes from 0x80 up positive.
        cur = Value(static_cast<int64_t>(static_cast<unsigned char>(s[static_cast<size_t>(*n)])));
        break;
      }
      case Kind::kMap: {
        if (key.kind() != Kind::kString)
          return Error("value has type " + std::string(key.TypeName()) + "; should be string");
        const Map& m = cur.map();
        auto it = m.find(key.string());
        // An absent key becomes nil, which the next round of the loop passes on. As with lists,
        // the value is copied before cur, which holds the map, is replaced.
        Value next = it == m.end() ? Value() : it->second;
        cur = std::move(next);
        break;
      }
      default: return Error("can't index item of type " + std::string(cur.TypeName()));
    }
  }
  return cur;
}

Result<Value> slice(Args a) {
  if (a.empty()) return wrongArgs("slice", "at least 1", 0);
  // The item plus at most three indexes, hence the limit of 4; the message counts the indexes
  // without the item.
  if (a.size() > 4) return Error("too many slice indexes: " + std::to_string(a.size() - 1));
  const Value& x = a[0];
  size_t len = 0;
  if (x.kind() == Kind::kString) {
    if (a.size() == 4) return Error("cannot 3-index slice a string");
    len = x.string().size();
  } else if (x.kind() == Kind::kList) {
    len = x.list().size();
  } else {
    return Error("can't slice item of type " + std::string(x.TypeName()));
  }
  // Defaults for start, end and the optional third bound. Operand i overwrites idx[i - 1], so
  // omitted indexes keep the full range.
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 1; i < a.size(); i++) {
    auto n = toIndex(a[i]);
    if (!n) return n.error();
    // An index equal to len is accepted here, unlike in index, because it marks an end position:
    // slicing a 5-byte string from 5 gives an empty string.
    if (*n < 0 || static_cast<uint64_t>(*n) > len) return Error("index out of range: " + std::to_string(*n));
    idx[i - 1] = *n;
  }
  if (a.size() < 3) idx[1] = static_cast<int64_t>(len);
  if (idx[0] > idx[1]) return Error("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  if (a.size() == 4 && idx[1] > idx[2])
    return Error("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  // The checks above guarantee from <= to <= len, so the subtraction cannot wrap. "hello" with 1
  // and 3 gives from 1, length 2, and so "el". The third bound is only validated and doesn't
  // affect the result.
  auto from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
  if (x.kind() == Kind::kString) return Value(x.string().substr(from, to - from));
  const List& l = x.list();
  // Builds a new list from copies of the chosen elements.
  return Value(List(l.begin() + static_cast<ptrdiff_t>(from), l.begin() + static_cast<ptrdiff_t>(to)));
}

// Strings are measured in bytes, not characters, and nil has length 0.
Result<Value> len(Args a) {
  if (a.size() != 1) return wrongArgs("len", "1", a.size());
  switch (a[0].kind()) {
    case Kind::kNil: return Value(0);
    case Kind::kString: return Value(static_cast<int64_t>(a[0].string().size()));
    case Kind::kList: return Value(static_cast<int64_t>(a[0].list().size()));
    case Kind::kMap: return Value(static_cast<int64_t>(a[0].map().size()));
    default: return Error("len of type " + std::string(a[0].TypeName()));
  }
}

// Operands joined the way print does: a space between two operands when
// neither is a string.
void sprint(std::string& out, Args a) {
  const FmtSpec spec;
  for (size_t i = 0; i < a.size(); i++) {
    bool is_string = a[i].kind() == Kind::kString;
    // Operands 1, 2, "a", 3 get a single space, between 1 and 2, because the string suppresses it
    // on both of its sides.
    if (i > 0 && !is_string && a[i - 1].kind() != Kind::kString) out.push_back(' ');
    a[i].Format(out, spec);
  }
}

// Unlike sprint, puts a space between all neighbours, strings included, and ends with a newline
// even when there are no operands.
void sprintln(std::string& out, Args a) {
  const FmtSpec spec;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) out.push_back(' ');
    a[i].Format(out, spec);
  }
  out.push_back('\n');
}

// printf's %T asks the argument list for a type name through a function
// without parameters, so the names of the current call are kept per thread.
thread_local Args tl_printf_args;

// The callback takes no parameters, so the operand's position is built in as a template argument:
// there is one instantiation per index, each reading its own slot of tl_printf_args.
template <size_t I>
std::string typeNameAt() {
  // The table covers 32 positions whatever the call passes, so a position beyond the current list
  // must be caught before it is read.
  if (I >= tl_printf_args.size()) return "?";
  const Value& v = tl_printf_args[I];
  return v.isNil() ? "<nil>" : std::string(v.TypeName());
}
std::string typeNameUnknown() { return "value"; }

// Expands the index sequence into an array where entry i points to typeNameAt<i>, letting printf
// pick the right function at run time.
template <size_t... I>
constexpr auto makeTypeNameTable(std::index_sequence<I...>) {
  return std::array<std::string (*)(), sizeof...(I)>{&typeNameAt<I>...};
}
constexpr auto kTypeNames = makeTypeNameTable(std::make_index_sequence<32>());

// Wraps each operand after the format string in a FmtArg and lets FormatInto do the formatting.
Result<Value> printf(Args a) {
  if (a.empty()) return wrongArgs("printf", "at least 1", 0);
  if (a[0].kind() != Kind::kString)
    return Error("wrong type for value; expected string; got " + std::string(a[0].TypeName()));
  Args rest = a.subspan(1);
  std::vector<FmtArg> fa(rest.size());
  for (size_t i = 0; i < rest.size(); i++) {
    // Points at the caller's values without copying them; they only need to last until FormatInto
    // returns.
    fa[i].ptr = &rest[i];
    fa[i].format = [](std::string& out, const void* p, const FmtSpec& spec) {
      static_cast<const Value*>(p)->Format(out, spec);
    };
    // Operands from the 33rd on have no table entry and share the generic name "value".
    fa[i].type_name = i < kTypeNames.size() ? kTypeNames[i] : &typeNameUnknown;
    fa[i].error = nullptr;
  }
  // The previous list is put back after formatting, so if a printf runs while another is still
  // formatting, the outer call finds its own operands again.
  Args saved = tl_printf_args;
  tl_printf_args = rest;
  std::string out;
  FormatInto(out, a[0].string(), fa);
  tl_printf_args = saved;
  return Value(std::move(out));
}

// The text html, js and urlquery escape: a lone string as it is, nil as
// nothing, anything else printed.
std::string escapeInput(Args a) {
  // A lone string skips sprint and its formatting; nil becomes empty only when it is the sole
  // operand, and next to others it is printed.
  if (a.size() == 1 && a[0].kind() == Kind::kString) return a[0].string();
  if (a.size() == 1 && a[0].isNil()) return {};
  std::string s;
  sprint(s, a);
  return s;
}

// Works character by character on the input, so the ampersands it writes are not escaped again:
// a<b becomes a&lt;b. Both quote characters are covered, for use in attributes quoted either way.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      // A NUL byte is replaced by U+FFFD, not dropped.
      case '\0': out += "\uFFFD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string jsEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      if (!d.invalid && IsPrintRune(d.rune)) {
        out.append(s.substr(i, d.size));
      } else {
        char buf[16];
        snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
        out += buf;
      }
      i += d.size;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < ' ') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  return out;
}

// Encodes byte by byte, so a multi-byte character yields several escapes: é becomes %C3%A9. A
// space becomes +, and a literal + becomes %2B, which keeps the two apart.
std::string queryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed; without this conversion c >> 4 could be a negative index into
    // kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

Result<Value> compareFn(Builtin b, Args a) {
  // True if the first operand equals at least one of the others. The scan stops at the first
  // match, so 1 against 1 and "a" is true, while 1 against "a" and 1 fails on the incompatible
  // pair.
  if (b == Builtin::kEq) {
    if (a.size() < 2) return wrongArgs("eq", "at least 2", a.size());
    for (size_t i = 1; i < a.size(); i++) {
      auto e = equal(a[0], a[i]);
      if (!e) return e.error();
      if (*e) return Value(true);
    }
    return Value(false);
  }
  const char* name = b == Builtin::kNe ? "ne" : b == Builtin::kLt ? "lt" : b == Builtin::kLe ? "le"
                   : b == Builtin::kGt ? "gt" : "ge";
  if (a.size() != 2) return wrongArgs(name, "2", a.size());
  if (b == Builtin::kNe) {
    auto e = equal(a[0], a[1]);
    if (!e) return e.error();
    return Value(!*e);
  }
  auto o = order(a[0], a[1]);
  if (!o) return o.error();
  // An unordered result, from NaN, makes all four tests false; ne, which negates equal, gives true
  // for the same operands.
  switch (b) {
    case Builtin::kLt: return Value(*o < 0);
    case Builtin::kLe: return Value(*o <= 0);
    case Builtin::kGt: return Value(*o > 0);
    default: return Value(*o >= 0);
  }
}

}  // namespace

// The parser calls this for names not found in the caller's function table, and turns kNone into a
// "not defined" error. Matching is exact and case-sensitive.
Builtin LookupBuiltin(std::string_view name) {
  static const std::pair<std::string_view, Builtin> kTable[] = {
      {"and", Builtin::kAnd},     {"or", Builtin::kOr},       {"not", Builtin::kNot},
      {"len", Builtin::kLen},     {"index", Builtin::kIndex}, {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"html", Builtin::kHtml},   {"js", Builtin::kJs},       {"urlquery", Builtin::kUrlquery},
      {"call", Builtin::kCall},   {"eq", Builtin::kEq},       {"ne", Builtin::kNe},
      {"lt", Builtin::kLt},       {"le", Builtin::kLe},       {"gt", Builtin::kGt},
      {"ge", Builtin::kGe},
  };
  for (const auto& [n, b] : kTable)
    if (n == name) return b;
  return Builtin::kNone;
}

// Operands arrive already evaluated; name is used only in error messages.
Result<Value> CallBuiltin(Builtin b, std::string_view name, Args a) {
  switch (b) {
    case Builtin::kNot:
      if (a.size() != 1) return wrongArgs(name, "1", a.size());
      return Value(!a[0].Truth());
    case Builtin::kLen: return len(a);
    case Builtin::kIndex: return index(a);
    case Builtin::kSlice: return slice(a);
    case Builtin::kPrint: {
      std::string s;
      sprint(s, a);
      return Value(std::move(s));
    }
    case Builtin::kPrintln: {
      std::string s;
      sprintln(s, a);
      return Value(std::move(s));
    }
    case Builtin::kPrintf: return printf(a);
    case Builtin::kHtml: return Value(htmlEscape(escapeInput(a)));
    case Builtin::kJs: return Value(jsEscape(escapeInput(a)));
    case Builtin::kUrlquery: return Value(queryEscape(escapeInput(a)));
    case Builtin::kCall: {
      if (a.empty()) return wrongArgs(name, "at least 1", 0);
      if (a[0].isNil()) return Error("call of nil");
      if (a[0].kind() != Kind::kFunction) return Error("non-function of type " + std::string(a[0].TypeName()));
      const Function& f = a[0].function();
      // A function value can itself be empty, which is reported just like nil before the call is
      // tried.
      if (!f) return Error("call of nil");
      // The callee gets the operands after the function, and its result or error is handed back
      // unchanged.
      return f(a.subspan(1));
    }
    case Builtin::kEq:
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe: return compareFn(b, a);
    // and and or land here, as they have no case above: their operands must not all be evaluated
    // up front.
    default: return Error("internal error: " + std::string(name) + " is evaluated by the executor");
  }
}

}  // namespace ferni::lib::tmpl::internal
