// The expression environment: declarations (variables, functions with
// overloads, object types, macros, a native value adapter) that expressions
// are parsed and type-checked against, and from which programs are planned.
//
// Typical use by an embedder (a request matcher, say):
//
//   auto env = Env::New({
//       Variable("req", Type::Object("http.Request")),
//       ObjectType({"http.Request", /*receiver=*/true}),
//       Function(phDecl),              // overloads with IDs and bindings
//       GlobalMacro(hostMacro),        // host('a', 'b') -> host_fn(req, ['a', 'b'])
//       Strings(), Bindings(), Lists(), Math(),
//   });
//   auto ast = (*env)->compile("req_path.startsWith('/api')");   // parse + check
//   if (ast->resultType() != Type::Bool()) ...                     // demand bool
//   auto prg = (*env)->program(*ast, {Optimize(), CustomDecorator(dec)});
//   Value v = prg->eval(activation);   // per request; thread-safe, no parsing
//
// An Env is immutable once built and may be shared by threads; programs keep
// it alive.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/cel/ast.h"
#include "lib/cel/macros.h"
#include "lib/cel/parser.h"
#include "lib/cel/types.h"
#include "lib/cel/value.h"

namespace ferni::lib::cel {

class Env;
class EvalContext;
class Program;
struct PlanOptions;

// A function implementation: receives the arguments (receiver first for
// member calls) and returns the result or an error Value. Strict overloads
// never see error or unknown arguments.
using FunctionImpl = std::function<Value(std::span<const Value> args, EvalContext& ctx)>;

struct OverloadDecl {
  std::string id;
  std::vector<Type> params;  // receiver first for member overloads
  Type result;
  bool member = false;
  bool non_strict = false;  // receives error and unknown arguments
  FunctionImpl impl;        // empty: the function's binding

  static OverloadDecl Global(std::string id, std::vector<Type> params, Type result, FunctionImpl impl = {}) {
    return OverloadDecl{std::move(id), std::move(params), std::move(result), false, false, std::move(impl)};
  }
  static OverloadDecl Member(std::string id, std::vector<Type> params, Type result, FunctionImpl impl = {}) {
    return OverloadDecl{std::move(id), std::move(params), std::move(result), true, false, std::move(impl)};
  }
};

struct FunctionDecl {
  std::string name;
  std::vector<OverloadDecl> overloads;
  FunctionImpl binding;  // the implementation of overloads without their own
};

// An embedder object type. With `receiver` its values may be the receiver
// of member functions declared for it; with `fields` any field may be
// selected (typed dyn) and is read through ObjectValue::field.
struct ObjectTypeDecl {
  std::string name;
  bool receiver = true;
  bool fields = false;
};

// Resolves variables for one evaluation.
class Activation {
 public:
  virtual ~Activation() = default;
  // Sets out and returns true when the name is known.
  virtual bool resolve(std::string_view name, Value& out) const = 0;
};

// One variable, for per-evaluation activations that must not allocate; the
// name's text must outlive the activation (a literal, say).
class VarActivation final : public Activation {
 public:
  VarActivation(std::string_view name, Value v) : name_(name), value_(std::move(v)) {}
  bool resolve(std::string_view name, Value& out) const override {
    if (name != name_) return false;
    out = value_;
    return true;
  }

 private:
  std::string_view name_;
  Value value_;
};

// An activation over a fixed set of values (tests, simple embedders).
class MapActivation final : public Activation {
 public:
  MapActivation& set(std::string name, Value v) {
    vars_[std::move(name)] = std::move(v);
    return *this;
  }
  bool resolve(std::string_view name, Value& out) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return false;
    out = it->second;
    return true;
  }

 private:
  std::map<std::string, Value, std::less<>> vars_;
};

// Converts native embedder values into expression values; returns nothing
// to leave a value to the default conversion.
using TypeAdapter = std::function<std::optional<Value>(const std::any& native)>;

// Default conversion of native values: no value -> null; bool; integral
// types -> int (unsigned 64 -> uint); float/double; std::string and
// string_view -> string; lib::Error -> error; Value as is;
// std::chrono::system_clock::time_point -> timestamp; std::chrono
// nanoseconds, microseconds, milliseconds and seconds -> duration;
// vector<string>, vector<any>, map<string, string>,
// map<string, vector<string>>, map<string, any> -> lists and maps. Anything
// else becomes an error value "unsupported native type".
Value NativeToValue(const std::any& native, const TypeAdapter& adapter = {});

// Per-evaluation services for function implementations.
class EvalContext {
 public:
  // Adds units of work to the evaluation's cost; false once the budget is
  // spent (the evaluation then ends with a cost error).
  bool charge(uint64_t units) {
    cost_ += units;
    if (cost_ > limit_) {
      exceeded_ = true;
      return false;
    }
    return true;
  }
  // The env's type adapter, then the default conversion.
  Value adapt(const std::any& native) const { return NativeToValue(native, *adapter_); }
  const Activation& activation() const { return *activation_; }
  uint64_t cost() const { return cost_; }
  bool exceeded() const { return exceeded_; }
  // The error every function returns once the budget is spent.
  static Value CostError();
  // Limits on regular expressions compiled during evaluation (the
  // program's MaxRegexSize and MaxRegexProgramSize).
  size_t maxRegexSize() const { return max_regex_size_; }
  uint64_t maxRegexProgram() const { return max_regex_program_; }

 private:
  friend class Program;
  friend struct Frame;
  EvalContext(const Activation& a, const TypeAdapter& t, uint64_t limit)
      : activation_(&a), adapter_(&t), limit_(limit) {}
  const Activation* activation_;
  const TypeAdapter* adapter_;
  uint64_t cost_ = 0;
  uint64_t limit_;
  bool exceeded_ = false;
  size_t max_regex_size_ = 8 * 1024;
  uint64_t max_regex_program_ = 100'000;
};

// Options applied while building an Env, and while planning a Program.
using EnvOption = std::function<Error(Env&)>;
using ProgramOption = std::function<Error(PlanOptions&)>;

// A set of options handed over together (an embedder's function library).
struct Library {
  std::vector<EnvOption> env_options;
  std::vector<ProgramOption> program_options;
};

EnvOption Variable(std::string name, Type type);
EnvOption Function(FunctionDecl decl);
EnvOption ObjectType(ObjectTypeDecl decl);
EnvOption GlobalMacro(Macro macro);
EnvOption CustomTypeAdapter(TypeAdapter adapter);
EnvOption Limits(ParseOptions limits);
// Applies the library's env options now; its program options are used by
// every program planned from the env.
EnvOption UseLibrary(Library lib);
// Extension function sets.
EnvOption Strings();   // charAt indexOf lastIndexOf lowerAscii upperAscii replace split substring trim join quote
EnvOption Bindings();  // cel.bind
EnvOption Lists();     // slice flatten
EnvOption Math();      // math.greatest/least/ceil/floor/round/trunc/abs/sign/isNaN/isInf/isFinite, bit ops

class Env : public std::enable_shared_from_this<Env> {
 public:
  // The standard library plus the options, applied in order.
  static Result<std::shared_ptr<const Env>> New(std::vector<EnvOption> options = {});

  // Parse (with macros) only.
  Result<Ast> parse(std::string_view text) const;
  // Type-checks a parsed tree; errors list every problem found, each with
  // its position.
  Result<Ast> check(Ast ast) const;
  // parse + check.
  Result<Ast> compile(std::string_view text) const;
  // Plans a checked (or merely parsed) tree into a program.
  Result<Program> program(const Ast& ast, std::vector<ProgramOption> options = {}) const;

  // Building (used by options).
  Error addVariable(std::string name, Type type);
  Error addFunction(FunctionDecl decl);
  Error addObjectType(ObjectTypeDecl decl);
  void addMacro(Macro m) { macros_.add(std::move(m)); }
  void setTypeAdapter(TypeAdapter a) { adapter_ = std::move(a); }
  void addProgramOption(ProgramOption o) { program_options_.push_back(std::move(o)); }
  ParseOptions& limits() { return limits_; }

  // Lookups.
  const Type* variable(std::string_view name) const;
  const FunctionDecl* function(std::string_view name) const;
  const ObjectTypeDecl* objectType(std::string_view name) const;
  const TypeAdapter& typeAdapter() const { return adapter_; }
  const MacroRegistry& macros() const { return macros_; }

 private:
  Env() = default;
  std::map<std::string, Type, std::less<>> variables_;
  std::map<std::string, FunctionDecl, std::less<>> functions_;
  std::map<std::string, ObjectTypeDecl, std::less<>> object_types_;
  MacroRegistry macros_;
  TypeAdapter adapter_;
  ParseOptions limits_;
  std::vector<ProgramOption> program_options_;
};

// Installs the standard functions (operators, conversions, size, string
// tests, time functions) into env; Env::New calls it.
Error InstallStandardLibrary(Env& env);

}  // namespace ferni::lib::cel
