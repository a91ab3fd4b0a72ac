// Fixtures shared by the template engine's tests: a host object with
// fields and methods, data of every kind of value, and a runner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/format.h"
#include "lib/template/template.h"
#include "lib/time/time.h"

namespace ferni::lib::tmpl::tmpltest {

// Travels inside an Error, so code that receives the error can read the status as a number instead
// of parsing the message.
struct StatusPayload final : ErrorPayload {
  int status;
  explicit StatusPayload(int s) : status(s) {}
};

// A host object: fields, a method with arguments, a failing method.
class Url final : public Object {
 public:
  std::string_view TypeName() const override { return "Url"; }
  // Three outcomes: nullopt for an unknown name, an error held in the optional when Path is given
  // arguments, and otherwise the value.
  std::optional<Result<Value>> Member(std::string_view name, Args args) const override {
    if (name == "Path") {
      if (!args.empty()) return Result<Value>(Error("Path takes no arguments"));
      return Result<Value>(Value("/a/b"));
    }
    return std::nullopt;
  }
};

class Req final : public Object {
 public:
  std::string_view TypeName() const override { return "Req"; }
  std::optional<Result<Value>> Member(std::string_view name, Args args) const override {
    if (name == "Method") return Result<Value>(Value("GET"));
    if (name == "URL") return Result<Value>(Value(std::shared_ptr<const Object>(std::make_shared<Url>())));
    if (name == "Header") {
      // The count is tested first so that args[0] exists, and the kind before string(), which
      // throws for a value of another kind.
      if (args.size() != 1 || args[0].kind() != Value::Kind::kString)
        return Result<Value>(Error("Header wants one name"));
      return Result<Value>(Value("hdr:" + args[0].string()));
    }
    if (name == "Join") {
      std::string s;
      // The separator follows each argument, the last one too: "a" and "b" give "a;b;", and no
      // arguments give an empty string. A nil adds just ";".
      for (const Value& a : args) s += a.ToString() + ";";
      return Result<Value>(Value(s));
    }
    if (name == "Meta") return Result<Value>(Value(Map{{"title", Value("T")}}));
    if (name == "Fail") return Result<Value>(Error::WithPayload("teapot", StatusPayload(418)));
    return std::nullopt;
  }
  // Replaces the default text, which would be the type name "Req". Url keeps that default and
  // prints as "Url".
  void Format(std::string& out, const FmtSpec& spec) const override { FormatString(out, "<req>", spec); }
};

inline Value data() {
  Map m;
  m["Str"] = Value("hello");
  m["Empty"] = Value("");
  m["Int"] = Value(42);
  m["Neg"] = Value(-3);
  m["Uint"] = Value(uint64_t{7});
  m["Float"] = Value(1.5);
  m["True"] = Value(true);
  m["False"] = Value(false);
  // The key is present and holds nil, which is a different case from a key that the map lacks.
  m["Nil"] = Value();
  m["List"] = Value(List{Value("a"), Value("b"), Value("c")});
  m["Ints"] = Value(List{Value(1), Value(2), Value(3)});
  m["EmptyList"] = Value(List{});
  // Listed out of order on purpose of no effect: the map sorts its keys, so iteration gives a, b,
  // c.
  m["Map"] = Value(Map{{"b", Value(2)}, {"a", Value(1)}, {"c", Value(3)}});
  m["Nested"] = Value(Map{{"Inner", Value(Map{{"Deep", Value("deep")}})}});
  m["Html"] = Value("<a href=\"x\">'&'</a>");
  m["Req"] = Value(std::shared_ptr<const Object>(std::make_shared<Req>()));
  m["Time"] = Value(Time::Date(2024, 3, 7, 9, 5, 3, 120000000, Location::UTC()));
  m["Add"] = Value(Function([](Args a) -> Result<Value> {
    if (a.size() != 2) return Error("add wants 2 args");
    return Value(a[0].integer() + a[1].integer());
  }));
  // An empty function is still a value of kind kFunction, not nil, but its Truth() is false.
  m["NilFunc"] = Value(Function());
  return Value(std::move(m));
}

// Parses and executes text in a fresh Template, so no state passes from one call to the next. The
// default data is also rebuilt on each call that omits d.
inline Result<std::string> run(std::string_view text, const Value& d = data(), const FuncMap& funcs = {},
                        Limits limits = {}) {
  Template t("t", limits);
  // Must come before Parse, because the parser is given the host functions and stores the ones it
  // finds in the operands.
  t.Funcs(funcs);
  if (Error e = t.Parse(text)) return e;
  std::string out;
  // On failure the caller gets the error alone; text already written to out is dropped.
  if (Error e = t.Execute(out, d)) return e;
  return out;
}

}  // namespace ferni::lib::tmpl::tmpltest
