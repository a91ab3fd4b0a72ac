// String extension functions. Indexes count code points, not bytes.
#include "lib/base/utf8.h"
#include "lib/cel/format_value.h"
#include "lib/cel/stdlib_util.h"

namespace ferni::lib::cel {

namespace {

Value indexError(int64_t i) { return Value::ErrorText("index out of range: " + std::to_string(i)); }

Value charAt(std::span<const Value> a, EvalContext&) {
  std::string_view s = a[0].str();
  size_t b = ByteOffsetOfRune(s, a[1].intValue());
  if (b == std::string_view::npos) return indexError(a[1].intValue());
  if (b == s.size()) return Value::String("");
  return Value::String(s.substr(b, DecodeRune(s.substr(b)).size));
}

Value indexOf(std::span<const Value> a, EvalContext& ctx) {
  std::string_view s = a[0].str(), sub = a[1].str();
  if (!ctx.charge(1 + s.size() / 16)) return EvalContext::CostError();
  size_t start = 0;
  if (a.size() > 2) {
    start = ByteOffsetOfRune(s, a[2].intValue());
    if (start == std::string_view::npos) return indexError(a[2].intValue());
  }
  size_t f = s.find(sub, start);
  return Value::Int(f == std::string_view::npos ? -1 : RuneIndexOfByte(s, f));
}

// The optional index is the last position where a match may begin, not where it must end: "abcabc"
// searched for "abc" with index 2 gives 0. Without it, npos lets rfind consider the whole string.
Value lastIndexOf(std::span<const Value> a, EvalContext& ctx) {
  std::string_view s = a[0].str(), sub = a[1].str();
  if (!ctx.charge(1 + s.size() / 16)) return EvalContext::CostError();
  size_t last = std::string_view::npos;
  if (a.size() > 2) {
    last = ByteOffsetOfRune(s, a[2].intValue());
    if (last == std::string_view::npos) return indexError(a[2].intValue());
  }
  size_t f = s.rfind(sub, last);
  return Value::Int(f == std::string_view::npos ? -1 : RuneIndexOfByte(s, f));
}

// Changes only the 26 ASCII letters, whose two cases are 32 apart. Bytes of multi-byte UTF-8
// characters lie outside both ranges and stay as they are, so the length never changes.
Value caseAscii(std::span<const Value> a, EvalContext& ctx, bool upper) {
  if (!ctx.charge(a[0].str().size())) return EvalContext::CostError();
  std::string s(a[0].str());
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return Value::String(std::move(s));
}

// A negative or absent count replaces every match, and 0 returns the text unchanged. Text is
// copied piece by piece up to each match, so replaced text is not searched again: "aaa" with "a"
// to "b" and count 2 gives "bba".
Value replace(std::span<const Value> a, EvalContext& ctx) {
  std::string_view s = a[0].str(), from = a[1].str(), to = a[2].str();
  int64_t n = a.size() > 3 ? a[3].intValue() : -1;
  std::string out;
  size_t pos = 0;
  int64_t done = 0;
  while (n < 0 || done < n) {
    size_t f;
    if (from.empty()) {
      // An empty pattern matches before every code point and at the end.
      if (pos > s.size()) break;
      f = pos;
    } else {
      f = s.find(from, pos);
      if (f == std::string_view::npos) break;
    }
    out.append(s.substr(pos, f - pos));
    out.append(to);
    // Charged on each round, so a long replacement repeated many times stops while the output is
    // still growing, not only at the final charge.
    if (!ctx.charge(1 + to.size())) return EvalContext::CostError();
    ++done;
    if (from.empty()) {
      // An empty pattern has just matched at the end. Setting pos past the end records that
      // nothing is left to copy: "ab" with "" to "-" gives "-a-b-".
      if (f == s.size()) {
        pos = s.size() + 1;
        break;
      }
      // Copies one code point after each insertion, so that pos advances and no character is
      // split.
      size_t r = DecodeRune(s.substr(f)).size;
      out.append(s.substr(f, r));
      pos = f + r;
    } else {
      pos = f + from.size();
    }
  }
  // The guard is needed because substr throws when pos is greater than the size, which is the
  // state left by an empty match at the end.
  if (pos <= s.size()) out.append(s.substr(pos));
  if (!ctx.charge(out.size())) return EvalContext::CostError();
  return Value::String(std::move(out));
}

// A positive n is the largest number of parts, with the rest of the text left unsplit in the last
// one: "a,b,c" split on "," with n = 2 gives ["a", "b,c"]. A negative n sets no limit and 0 gives
// an empty list.
Value split(std::span<const Value> a, EvalContext& ctx) {
  std::string_view s = a[0].str(), sep = a[1].str();
  int64_t n = a.size() > 2 ? a[2].intValue() : -1;
  std::vector<Value> parts;
  if (n == 0) return Value::List({});
  if (!ctx.charge(1 + s.size())) return EvalContext::CostError();
  // Splits into code points: "abc" with n = 2 gives ["a", "bc"]. An empty string gives an empty
  // list here, whereas with a real separator it gives a list holding one empty string.
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) {
        parts.push_back(Value::String(s.substr(i)));
        return Value::List(std::move(parts));
      }
      size_t r = DecodeRune(s.substr(i)).size;
      parts.push_back(Value::String(s.substr(i, r)));
      i += r;
    }
    return Value::List(std::move(parts));
  }
  size_t pos = 0;
  while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
    size_t f = s.find(sep, pos);
    if (f == std::string_view::npos) break;
    parts.push_back(Value::String(s.substr(pos, f - pos)));
    pos = f + sep.size();
  }
  // The tail is added even when it is empty, so "a," split on "," gives ["a", ""].
  parts.push_back(Value::String(s.substr(pos)));
  return Value::List(std::move(parts));
}

Value substring(std::span<const Value> a, EvalContext& ctx) {
  std::string_view s = a[0].str();
  int64_t start = a[1].intValue();
  size_t b = ByteOffsetOfRune(s, start);
  if (b == std::string_view::npos) return indexError(start);
  if (a.size() < 3) {
    if (!ctx.charge(s.size() - b)) return EvalContext::CostError();
    return Value::String(s.substr(b));
  }
  int64_t end = a[2].intValue();
  // Compared as code point indexes before end is converted, so e is not less than b and the
  // subtraction below cannot wrap.
  if (end < start)
    return Value::ErrorText("invalid substring range. start: " + std::to_string(start) + ", end: " + std::to_string(end));
  size_t e = ByteOffsetOfRune(s, end);
  if (e == std::string_view::npos) return indexError(end);
  if (!ctx.charge(e - b)) return EvalContext::CostError();
  return Value::String(s.substr(b, e - b));
}

// The Unicode White_Space set. The range from tab to carriage return also covers line feed,
// vertical tab and form feed; the zero-width space U+200B is not included.
bool isSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

Value trim(std::span<const Value> a, EvalContext& ctx) {
  std::string_view s = a[0].str();
  size_t b = 0;
  while (b < s.size()) {
    DecodedRune r = DecodeRune(s.substr(b));
    if (r.invalid || !isSpace(r.rune)) break;
    b += r.size;
  }
  size_t e = s.size();
  // Works backwards: from the last byte, p steps over UTF-8 continuation bytes to the lead byte,
  // then the character is decoded forwards. For "a" followed by U+00A0 (bytes 61 C2 A0), p moves
  // from 2 to 1 and e becomes 1.
  while (e > b) {
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    DecodedRune r = DecodeRune(s.substr(p, e - p));
    if (r.invalid || !isSpace(r.rune)) break;
    e = p;
  }
  if (!ctx.charge(e - b)) return EvalContext::CostError();
  return Value::String(s.substr(b, e - b));
}

Value join(std::span<const Value> a, EvalContext& ctx) {
  std::string_view sep = a.size() > 1 ? a[1].str() : std::string_view();
  std::string out;
  bool first = true;
  for (const Value& v : a[0].list()) {
    // Still needed although the overload declares list(string), because dispatch checks only that
    // the value is a list, not what it contains.
    if (!v.isString()) return Value::ErrorText("join: list element is not a string: " + std::string(v.typeName()));
    if (!first) out.append(sep);
    first = false;
    out.append(v.str());
    if (!ctx.charge(1 + sep.size() + v.str().size())) return EvalContext::CostError();
  }
  return Value::String(std::move(out));
}

}  // namespace

EnvOption Strings() {
  return [](Env& env) -> Error {
    Type S = Type::String(), I = Type::Int(), LS = Type::List(Type::String());
    // The functions are collected first and declared in one loop, which stops at the first error.
    // Overloads with an optional argument share one implementation that looks at a.size().
    std::vector<std::pair<std::string, std::vector<OverloadDecl>>> fns;
    fns.push_back({"charAt", {OverloadDecl::Member("string_char_at_int", {S, I}, S, charAt)}});
    fns.push_back({"indexOf",
                   {OverloadDecl::Member("string_index_of_string", {S, S}, I, indexOf),
                    OverloadDecl::Member("string_index_of_string_int", {S, S, I}, I, indexOf)}});
    fns.push_back({"lastIndexOf",
                   {OverloadDecl::Member("string_last_index_of_string", {S, S}, I, lastIndexOf),
                    OverloadDecl::Member("string_last_index_of_string_int", {S, S, I}, I, lastIndexOf)}});
    fns.push_back({"lowerAscii", {OverloadDecl::Member("string_lower_ascii", {S}, S, CEL_IMPL { return caseAscii(a, ctx, false); })}});
    fns.push_back({"upperAscii", {OverloadDecl::Member("string_upper_ascii", {S}, S, CEL_IMPL { return caseAscii(a, ctx, true); })}});
    fns.push_back({"replace",
                   {OverloadDecl::Member("string_replace_string_string", {S, S, S}, S, replace),
                    OverloadDecl::Member("string_replace_string_string_int", {S, S, S, I}, S, replace)}});
    fns.push_back({"split",
                   {OverloadDecl::Member("string_split_string", {S, S}, LS, split),
                    OverloadDecl::Member("string_split_string_int", {S, S, I}, LS, split)}});
    fns.push_back({"substring",
                   {OverloadDecl::Member("string_substring_int", {S, I}, S, substring),
                    OverloadDecl::Member("string_substring_int_int", {S, I, I}, S, substring)}});
    fns.push_back({"trim", {OverloadDecl::Member("string_trim", {S}, S, trim)}});
    fns.push_back({"join",
                   {OverloadDecl::Member("list_join", {LS}, S, join),
                    OverloadDecl::Member("list_join_string", {LS, S}, S, join)}});
    fns.push_back({"strings.quote", {OverloadDecl::Global("strings_quote", {S}, S, CEL_IMPL {
                     if (!ctx.charge(a[0].str().size())) return EvalContext::CostError();
                     std::string out;
                     AppendQuoted(out, a[0].str(), false);
                     return Value::String(std::move(out));
                   })}});
    for (auto& [name, ovs] : fns)
      if (Error e = Declare(env, name, std::move(ovs))) return e;
    return {};
  };
}

// Adds macros only and declares no function, so it has no failure to report.
EnvOption Bindings() {
  return [](Env& env) -> Error {
    for (auto& m : BindMacros()) env.addMacro(std::move(m));
    return {};
  };
}

}  // namespace ferni::lib::cel
