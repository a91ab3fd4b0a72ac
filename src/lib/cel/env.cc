/*
 * Builds an expression environment by running options against a private, still mutable Env, then
 * hands it out as const for lookups, parsing and checking. The standard library goes in first and
 * the caller's options follow in order, each calling an add or set method; the first error
 * abandons the build. After that, text passes through the parser with the env's macros and limits,
 * and the tree is checked against its declarations. Separately, native C++ values are turned into
 * expression values, with failures reported as error values.
 */
#include "lib/cel/env.h"

#include <chrono>
#include <cstdint>

#include "lib/cel/checker.h"
#include "lib/cel/program.h"
#include "lib/cel/timeutil.h"

namespace ferni::lib::cel {

// Uses new because the private constructor is out of reach for make_shared. On an error the
// half-built env is dropped, so callers never see one.
Result<std::shared_ptr<const Env>> Env::New(std::vector<EnvOption> options) {
  std::shared_ptr<Env> env(new Env());
  if (Error e = InstallStandardLibrary(*env)) return e;
  for (const auto& o : options)
    if (Error e = o(*env)) return e;
  return std::shared_ptr<const Env>(std::move(env));
}

// A repeated name is an error, so an option cannot silently replace an earlier variable.
Error Env::addVariable(std::string name, Type type) {
  if (name.empty()) return Error("variable name is empty");
  if (variables_.count(name)) return Error("variable '" + name + "' is already declared");
  variables_.emplace(std::move(name), std::move(type));
  return {};
}

// A new name is stored whole; a known name gains the new overloads, which is how options extend a
// standard function. Overload IDs must stay unique within a function in both cases.
Error Env::addFunction(FunctionDecl decl) {
  if (decl.name.empty()) return Error("function name is empty");
  auto it = functions_.find(decl.name);
  if (it == functions_.end()) {
    // A separate copy for the key, because decl is moved into the map by the same call.
    std::string name = decl.name;
    // Compares each pair once, before anything is stored, so a rejected new function leaves no
    // trace.
    for (size_t i = 0; i < decl.overloads.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (decl.overloads[i].id == decl.overloads[j].id)
          return Error("overload '" + decl.overloads[i].id + "' of function '" + name + "' is declared twice");
    functions_.emplace(std::move(name), std::move(decl));
    return {};
  }
  FunctionDecl& have = it->second;
  for (auto& o : decl.overloads) {
    // have.overloads grows as the loop runs, so this also catches an ID repeated within decl
    // itself.
    for (const auto& h : have.overloads)
      if (h.id == o.id) return Error("overload '" + o.id + "' of function '" + decl.name + "' is declared twice");
    have.overloads.push_back(std::move(o));
  }
  // An empty binding keeps the present one. A new one replaces it for the overloads without their
  // own implementation, including those declared earlier.
  if (decl.binding) have.binding = std::move(decl.binding);
  return {};
}

Error Env::addObjectType(ObjectTypeDecl decl) {
  if (decl.name.empty()) return Error("object type name is empty");
  // Unlike variables, a second declaration of the same name replaces the first.
  object_types_[decl.name] = decl;
  return {};
}

// The pointer refers into the map and is valid only while the env lives; null means the name is
// not declared.
const Type* Env::variable(std::string_view name) const {
  auto it = variables_.find(name);
  return it == variables_.end() ? nullptr : &it->second;
}
const FunctionDecl* Env::function(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}
const ObjectTypeDecl* Env::objectType(std::string_view name) const {
  auto it = object_types_.find(name);
  return it == object_types_.end() ? nullptr : &it->second;
}

Result<Ast> Env::parse(std::string_view text) const { return Parse(text, macros_, limits_); }

// Check annotates the tree in place, so it works on the by-value parameter; a caller who passes a
// copy keeps an unannotated tree.
Result<Ast> Env::check(Ast ast) const {
  if (Error e = Check(*this, ast)) return e;
  return ast;
}

Result<Ast> Env::compile(std::string_view text) const {
  Result<Ast> ast = parse(text);
  if (!ast.ok()) return ast;
  return check(std::move(*ast));
}

// The captured values are copied at each call and not moved out, so one option can be applied to
// several envs. The other option makers do the same.
EnvOption Variable(std::string name, Type type) {
  return [name = std::move(name), type = std::move(type)](Env& env) { return env.addVariable(name, type); };
}
EnvOption Function(FunctionDecl decl) {
  return [decl = std::move(decl)](Env& env) { return env.addFunction(decl); };
}
EnvOption ObjectType(ObjectTypeDecl decl) {
  return [decl = std::move(decl)](Env& env) { return env.addObjectType(decl); };
}
EnvOption GlobalMacro(Macro macro) {
  return [macro = std::move(macro)](Env& env) {
    if (macro.receiver) return Error("macro '" + macro.name + "' is not global");
    env.addMacro(macro);
    return Error();
  };
}
EnvOption CustomTypeAdapter(TypeAdapter adapter) {
  return [adapter = std::move(adapter)](Env& env) {
    env.setTypeAdapter(adapter);
    return Error();
  };
}
// Replaces all the limits at once; with two such options the later one wins entirely.
EnvOption Limits(ParseOptions limits) {
  return [limits](Env& env) {
    env.limits() = limits;
    return Error();
  };
}
// Program options are stored only after all env options have succeeded, and wait in the env until
// a program is planned.
EnvOption UseLibrary(Library lib) {
  return [lib = std::move(lib)](Env& env) {
    for (const auto& o : lib.env_options)
      if (Error e = o(env)) return e;
    for (const auto& o : lib.program_options) env.addProgramOption(o);
    return Error();
  };
}

// The adapter is asked first, even for an empty value, so it can override any default below. The
// type tests match exactly: a short, for example, is not widened to int but ends as unsupported.
Value NativeToValue(const std::any& v, const TypeAdapter& adapter) {
  if (adapter) {
    if (std::optional<Value> r = adapter(v)) return std::move(*r);
  }
  if (!v.has_value()) return Value::Null();
  const std::type_info& t = v.type();
  if (t == typeid(Value)) return std::any_cast<const Value&>(v);
  if (t == typeid(bool)) return Value::Bool(std::any_cast<bool>(v));
  if (t == typeid(int)) return Value::Int(std::any_cast<int>(v));
  if (t == typeid(long)) return Value::Int(std::any_cast<long>(v));
  if (t == typeid(long long)) return Value::Int(std::any_cast<long long>(v));
  if (t == typeid(unsigned)) return Value::Int(std::any_cast<unsigned>(v));
  if (t == typeid(unsigned long)) return Value::Uint(std::any_cast<unsigned long>(v));
  if (t == typeid(unsigned long long)) return Value::Uint(std::any_cast<unsigned long long>(v));
  if (t == typeid(float)) return Value::Double(std::any_cast<float>(v));
  if (t == typeid(double)) return Value::Double(std::any_cast<double>(v));
  if (t == typeid(std::string)) return Value::String(std::any_cast<const std::string&>(v));
  if (t == typeid(std::string_view)) return Value::String(std::any_cast<std::string_view>(v));
  if (t == typeid(const char*)) return Value::String(std::string_view(std::any_cast<const char*>(v)));
  if (t == typeid(lib::Error)) return Value::Error(std::any_cast<const lib::Error&>(v));
  if (t == typeid(std::chrono::system_clock::time_point)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::any_cast<std::chrono::system_clock::time_point>(v).time_since_epoch())
                  .count();
    int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
    // Division truncates toward zero, but a timestamp's nanos are made to count forward. For -1.5
    // s, secs is -1 and nanos -500000000; the step turns them into -2 and 500000000.
    if (nanos < 0) {
      nanos += 1000000000;
      --secs;
    }
    if (!TimestampInRange(secs)) return Value::ErrorText("timestamp out of range");
    return Value::Timestamp(secs, static_cast<int32_t>(nanos));
  }
  // A duration keeps the sign in both parts: -1.5 s becomes -1 and -500000000. int64 nanoseconds
  // span only about 9.2 billion seconds, while coarser units reach much further and go through
  // wide with its range check.
  auto duration = [](std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    return Value::Duration(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
  };
  auto wide = [](int64_t seconds, int32_t nanos) {
    if (!DurationInRange(seconds)) return Value::ErrorText("duration out of range");
    return Value::Duration(seconds, nanos);
  };
  if (t == typeid(std::chrono::nanoseconds)) return duration(std::any_cast<std::chrono::nanoseconds>(v));
  if (t == typeid(std::chrono::microseconds)) {
    int64_t us = std::any_cast<std::chrono::microseconds>(v).count();
    // The remainder stays below one million in magnitude, so the product fits int32_t: 2500000 us
    // give 2 and 500000000.
    return wide(us / 1000000, static_cast<int32_t>(us % 1000000 * 1000));
  }
  if (t == typeid(std::chrono::milliseconds)) {
    int64_t ms = std::any_cast<std::chrono::milliseconds>(v).count();
    return wide(ms / 1000, static_cast<int32_t>(ms % 1000 * 1000000));
  }
  if (t == typeid(std::chrono::seconds)) return wide(std::any_cast<std::chrono::seconds>(v).count(), 0);
  if (t == typeid(std::vector<std::string>)) {
    std::vector<Value> out;
    for (const auto& s : std::any_cast<const std::vector<std::string>&>(v)) out.push_back(Value::String(s));
    return Value::List(std::move(out));
  }
  if (t == typeid(std::vector<std::any>)) {
    std::vector<Value> out;
    for (const auto& e : std::any_cast<const std::vector<std::any>&>(v)) {
      Value x = NativeToValue(e, adapter);
      // One element that fails makes the whole list that error, and the same adapter applies at
      // each depth. A nested lib::Error has this effect too.
      if (x.isError()) return x;
      out.push_back(std::move(x));
    }
    return Value::List(std::move(out));
  }
  if (t == typeid(std::map<std::string, std::string>)) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& [k, s] : std::any_cast<const std::map<std::string, std::string>&>(v))
      out.emplace_back(Value::String(k), Value::String(s));
    return Value::Map(std::move(out));
  }
  if (t == typeid(std::map<std::string, std::vector<std::string>>)) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& [k, l] : std::any_cast<const std::map<std::string, std::vector<std::string>>&>(v)) {
      std::vector<Value> items;
      for (const auto& s : l) items.push_back(Value::String(s));
      out.emplace_back(Value::String(k), Value::List(std::move(items)));
    }
    return Value::Map(std::move(out));
  }
  if (t == typeid(std::map<std::string, std::any>)) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& [k, e] : std::any_cast<const std::map<std::string, std::any>&>(v)) {
      Value x = NativeToValue(e, adapter);
      // As with lists, the first failing entry replaces the whole map.
      if (x.isError()) return x;
      out.emplace_back(Value::String(k), std::move(x));
    }
    return Value::Map(std::move(out));
  }
  // The type name is whatever the C++ runtime reports and may be mangled, so it is of use for
  // diagnosis only.
  return Value::ErrorText(std::string("unsupported native type: ") + t.name());
}

}  // namespace ferni::lib::cel
