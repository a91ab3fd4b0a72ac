/*
 * Translates between parsed JSON trees and template values, in both directions, by switching on
 * the kind of each node and building a fresh result. Arrays and objects recurse into their
 * elements. The reading direction has no error path, while the writing direction returns an error
 * as soon as one nested element has no JSON form, so a partial tree is never handed out.
 */
#include "lib/template_funcs/json_values.h"

#include <cmath>

#include "lib/base/format.h"
#include "lib/json/encode.h"
#include "lib/json/scanner.h"

namespace ferni::lib::tmpl {

Value ValueFromJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return Value(v.boolean());
    case json::Kind::kNumber: {
      const json::Number& n = v.number();
      // The order of the attempts decides the kind: 12 stops at int64, 9223372036854775808 falls
      // through to uint64, 1.5 to double. Trying double first would take integers too and lose
      // digits above 2^53.
      if (std::optional<int64_t> i = n.toInt64()) return Value(*i);
      if (std::optional<uint64_t> u = n.toUint64()) return Value(*u);
      if (std::optional<double> d = n.toDouble()) return Value(*d);
      return Value(n.text());
    }
    case json::Kind::kString:
      return Value(v.string());
    case json::Kind::kArray: {
      List out;
      out.reserve(v.array().size());
      for (const json::Value& e : v.array()) out.push_back(ValueFromJSON(e));
      return Value(std::move(out));
    }
    case json::Kind::kObject: {
      Map out;
      // If a name occurs twice, the later member wins.
      for (const json::Value::Member& m : v.object()) out.insert_or_assign(m.name, ValueFromJSON(m.value));
      return Value(std::move(out));
    }
  }
  return Value();
}

namespace {

Result<json::Value> toJSON(const Value& v, int depth) {
  // Deeper values could not be read back, and the recursion must stay bounded.
  if (depth > json::kDefaultMaxDepth) return Error("json: value nested too deeply");
  switch (v.kind()) {
    case Value::Kind::kNil:
      return json::Value();
    case Value::Kind::kBool:
      return json::Value(v.boolean());
    case Value::Kind::kInt:
      return json::Value(v.integer());
    case Value::Kind::kUint:
      return json::Value(v.unsignedInteger());
    case Value::Kind::kFloat:
      if (!std::isfinite(v.floating())) return json::UnsupportedFloatError(v.floating());
      return json::Value(v.floating());
    case Value::Kind::kString:
      return json::Value(v.string());
    case Value::Kind::kList: {
      json::Value out = json::Value::MakeArray();
      out.array().reserve(v.list().size());
      for (const Value& e : v.list()) {
        Result<json::Value> j = toJSON(e, depth + 1);
        if (!j.ok()) return j.error();
        out.push(std::move(*j));
      }
      return out;
    }
    case Value::Kind::kMap: {
      json::Value out = json::Value::MakeObject();
      out.object().reserve(v.map().size());
      for (const auto& [k, e] : v.map()) {
        Result<json::Value> j = toJSON(e, depth + 1);
        if (!j.ok()) return j.error();
        // Appending without a lookup is enough, because the keys of a map are unique.
        out.object().push_back({k, std::move(*j)});
      }
      return out;
    }
    case Value::Kind::kTime: {
      std::string quoted;
      // MarshalJSON gives a complete JSON string with its quotes. They are cut off below because
      // json::Value holds the bare text and encoding adds quotes again.
      if (Error e = v.time().MarshalJSON(quoted)) return e;
      return json::Value(std::string_view(quoted).substr(1, quoted.size() - 2));
    }
    case Value::Kind::kObject:
    case Value::Kind::kFunction:
      break;
  }
  return Errorf("json: unsupported type: %s", v.TypeName());
}

}  // namespace

// The outermost value counts as level 1.
Result<json::Value> ValueToJSON(const Value& v) { return toJSON(v, 1); }

}  // namespace ferni::lib::tmpl
