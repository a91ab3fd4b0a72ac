// toString toJson fromJson b64enc b64dec regexMatch regexReplaceAll uuidv4
#include <algorithm>
#include <limits>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/uuid.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/regex/regex.h"
#include "lib/template_funcs/func_args.h"
#include "lib/template_funcs/json_values.h"
#include "lib/template_funcs/template_funcs.h"

namespace ferni::lib::tmpl::funcs {
namespace {

// A function of one text argument that may fail.
void addTextFunc(FuncMap& m, std::string name, Result<Value> (*f)(const std::string&)) {
  m[name] = [name, f](Args args) -> Result<Value> {
    if (Error e = checkArgCount(name, args, 1, 1)) return e;
    Result<std::string> s = stringArg(name, args[0]);
    if (!s.ok()) return s.error();
    return f(*s);
  };
}

Result<Value> toJson(Args args) {
  if (Error e = checkArgCount("toJson", args, 1, 1)) return e;
  Result<json::Value> j = ValueToJSON(args[0]);
  if (!j.ok()) return Errorf("toJson: %w", j.error());
  Result<std::string> text = json::Encode(*j);
  if (!text.ok()) return Errorf("toJson: %w", text.error());
  return Value(std::move(*text));
}

// Text that is not JSON gives nil, so that templates can test for it.
Result<Value> fromJson(const std::string& s) {
  Result<json::Value> j = json::Parse(s);
  if (!j.ok()) return Value();
  return ValueFromJSON(*j);
}

Result<Value> b64enc(const std::string& s) {
  if (Error e = checkResultBytes("b64enc", kBase64Std.EncodedLen(s.size()))) return e;
  return Value(kBase64Std.Encode(s));
}

Result<Value> b64dec(const std::string& s) {
  Result<std::string> out = kBase64Std.Decode(s);
  if (!out.ok()) return Errorf("b64dec: %w", out.error());
  return Value(std::move(*out));
}

Result<regex::Regex> compile(std::string_view fn, const Value& v) {
  Result<std::string> pattern = stringArg(fn, v);
  if (!pattern.ok()) return pattern.error();
  Result<regex::Regex> re = regex::Regex::Compile(*pattern);
  if (!re.ok()) return Errorf("%s: %w", fn, re.error());
  return re;
}

Result<Value> regexMatch(Args args) {
  if (Error e = checkArgCount("regexMatch", args, 2, 2)) return e;
  Result<regex::Regex> re = compile("regexMatch", args[0]);
  if (!re.ok()) return re.error();
  Result<std::string> s = stringArg("regexMatch", args[1]);
  if (!s.ok()) return s.error();
  return Value(re->MatchString(*s));
}

// The largest text that replacing `matches` matches of a text of n bytes by
// repl can give: each match grows by repl's literal bytes, and each $
// reference adds at most the match's own text (a group lies inside it).
size_t replacementBound(size_t n, size_t matches, std::string_view repl) {
  const size_t refs = static_cast<size_t>(std::count(repl.begin(), repl.end(), '$'));
  const size_t kMax = std::numeric_limits<size_t>::max();
  auto mul = [&](size_t a, size_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  auto add = [&](size_t a, size_t b) { return a > kMax - b ? kMax : a + b; };
  return add(add(n, mul(matches, repl.size())), mul(refs > 0 ? refs - 1 : 0, n));
}

// regexReplaceAll RE S REPL: $1, ${name} in REPL stand for groups.
Result<Value> regexReplaceAll(Args args) {
  static constexpr std::string_view kFn = "regexReplaceAll";
  if (Error e = checkArgCount(kFn, args, 3, 3)) return e;
  Result<regex::Regex> re = compile(kFn, args[0]);
  if (!re.ok()) return re.error();
  Result<std::string> s = stringArg(kFn, args[1]);
  if (!s.ok()) return s.error();
  Result<std::string> repl = stringArg(kFn, args[2]);
  if (!repl.ok()) return repl.error();
  // Every position of the text may match (an empty pattern does), so the
  // matches are counted before a replacement that could grow too large.
  if (replacementBound(s->size(), s->size() + 1, *repl) > kMaxFuncResultBytes) {
    size_t matches = re->FindAllString(*s, -1).size();
    if (Error e = checkResultBytes(kFn, replacementBound(s->size(), matches, *repl))) return e;
  }
  return Value(re->ReplaceAllString(*s, *repl));
}

Result<Value> uuidv4(Args args) {
  if (Error e = checkArgCount("uuidv4", args, 0, 0)) return e;
  Result<UUID> id = UUID::NewRandom();
  if (!id.ok()) return Errorf("uuidv4: %w", id.error());
  return Value(id->String());
}

}  // namespace

void addConversionFuncs(FuncMap& m) {
  m["toString"] = [](Args args) -> Result<Value> {
    if (Error e = checkArgCount("toString", args, 1, 1)) return e;
    if (args[0].kind() == Value::Kind::kString) return args[0];
    return Value(args[0].ToString());
  };
  m["toJson"] = toJson;
  addTextFunc(m, "fromJson", fromJson);
  addTextFunc(m, "b64enc", b64enc);
  addTextFunc(m, "b64dec", b64dec);
  m["regexMatch"] = regexMatch;
  m["regexReplaceAll"] = regexReplaceAll;
  m["uuidv4"] = uuidv4;
}

}  // namespace ferni::lib::tmpl::funcs
