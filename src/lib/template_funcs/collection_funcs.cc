// default empty coalesce ternary list dict get keys hasKey first last append
#include <algorithm>
#include <set>

#include "lib/base/format.h"
#include "lib/template_funcs/func_args.h"
#include "lib/template_funcs/template_funcs.h"

namespace ferni::lib::tmpl::funcs {
namespace {

// default DEFAULT [GIVEN]: GIVEN unless it is empty.
Result<Value> defaultFunc(Args args) {
  if (Error e = checkArgCount("default", args, 1, 2)) return e;
  if (args.size() == 2 && !isEmpty(args[1])) return args[1];
  return args[0];
}

Result<Value> coalesce(Args args) {
  for (const Value& v : args)
    if (!isEmpty(v)) return v;
  return Value();
}

Result<Value> ternary(Args args) {
  if (Error e = checkArgCount("ternary", args, 3, 3)) return e;
  return args[2].Truth() ? args[0] : args[1];
}

Result<Value> list(Args args) {
  if (Error e = checkListLen("list", args.size())) return e;
  return Value(List(args.begin(), args.end()));
}

// A map key: text, or a number or boolean in its printed form.
Result<std::string> keyArg(std::string_view fn, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.string();
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat:
      return v.ToString();
    default:
      return Errorf("%s: a key must be a string, got %s", fn, v.TypeName());
  }
}

Result<Value> dict(Args args) {
  if (args.size() % 2 != 0) return Errorf("dict: odd number of arguments (%d): each key needs a value", args.size());
  if (Error e = checkListLen("dict", args.size() / 2)) return e;
  Map out;
  for (size_t i = 0; i < args.size(); i += 2) {
    Result<std::string> key = keyArg("dict", args[i]);
    if (!key.ok()) return key.error();
    out.insert_or_assign(std::move(*key), args[i + 1]);
  }
  return Value(std::move(out));
}

// The map argument of get/hasKey/keys; nil reads as an empty map.
Result<const Map*> mapArg(std::string_view fn, const Value& v) {
  static const Map kEmpty;
  if (v.isNil()) return &kEmpty;
  if (v.kind() != Value::Kind::kMap) return Errorf("%s: expected a map, got %s", fn, v.TypeName());
  return &v.map();
}

// get MAP KEY: the value, or "" when the key is absent.
Result<Value> get(Args args) {
  if (Error e = checkArgCount("get", args, 2, 2)) return e;
  Result<const Map*> m = mapArg("get", args[0]);
  if (!m.ok()) return m.error();
  Result<std::string> key = keyArg("get", args[1]);
  if (!key.ok()) return key.error();
  auto it = (*m)->find(*key);
  return it == (*m)->end() ? Value("") : it->second;
}

Result<Value> hasKey(Args args) {
  if (Error e = checkArgCount("hasKey", args, 2, 2)) return e;
  Result<const Map*> m = mapArg("hasKey", args[0]);
  if (!m.ok()) return m.error();
  Result<std::string> key = keyArg("hasKey", args[1]);
  if (!key.ok()) return key.error();
  return Value((*m)->contains(*key));
}

// keys MAP...: the keys of every map given, sorted, each once.
Result<Value> keys(Args args) {
  if (Error e = checkArgCount("keys", args, 1, kAnyCount)) return e;
  std::set<std::string, std::less<>> all;
  for (const Value& v : args) {
    Result<const Map*> m = mapArg("keys", v);
    if (!m.ok()) return m.error();
    for (const auto& [k, _] : **m) all.insert(k);
  }
  List out;
  out.reserve(all.size());
  for (const std::string& k : all) out.emplace_back(k);
  return Value(std::move(out));
}

// The list argument of first/last/append; nil reads as an empty list.
Result<const List*> listArg(std::string_view fn, const Value& v) {
  static const List kEmpty;
  if (v.isNil()) return &kEmpty;
  if (v.kind() != Value::Kind::kList) return Errorf("%s: expected a list, got %s", fn, v.TypeName());
  return &v.list();
}

Result<Value> first(Args args) {
  if (Error e = checkArgCount("first", args, 1, 1)) return e;
  Result<const List*> l = listArg("first", args[0]);
  if (!l.ok()) return l.error();
  return (*l)->empty() ? Value() : (*l)->front();
}

Result<Value> last(Args args) {
  if (Error e = checkArgCount("last", args, 1, 1)) return e;
  Result<const List*> l = listArg("last", args[0]);
  if (!l.ok()) return l.error();
  return (*l)->empty() ? Value() : (*l)->back();
}

// append LIST V: a new list; the given one is shared and stays as it is.
Result<Value> append(Args args) {
  if (Error e = checkArgCount("append", args, 2, 2)) return e;
  Result<const List*> l = listArg("append", args[0]);
  if (!l.ok()) return l.error();
  if (Error e = checkListLen("append", (*l)->size() + 1)) return e;
  List out;
  out.reserve((*l)->size() + 1);
  out.insert(out.end(), (*l)->begin(), (*l)->end());
  out.push_back(args[1]);
  return Value(std::move(out));
}

}  // namespace

void addCollectionFuncs(FuncMap& m) {
  m["default"] = defaultFunc;
  m["empty"] = [](Args args) -> Result<Value> {
    if (Error e = checkArgCount("empty", args, 1, 1)) return e;
    return Value(isEmpty(args[0]));
  };
  m["coalesce"] = coalesce;
  m["ternary"] = ternary;
  m["list"] = list;
  m["dict"] = dict;
  m["get"] = get;
  m["hasKey"] = hasKey;
  m["keys"] = keys;
  m["first"] = first;
  m["last"] = last;
  m["append"] = append;
}

}  // namespace ferni::lib::tmpl::funcs
