/*
 * Makes request matchers callable as functions inside expressions. At parse time a macro checks
 * the shape of the user's arguments and rewrites the call into function(req, data). At planning
 * the decorator builds the matcher once if the data is already constant; any other call is left to
 * the run-time binding, which builds a matcher for each evaluation. Both paths share the factory
 * and the build and run helpers here. CELMatcherImpl ties the parts together by one function name,
 * which has to agree between macro, declaration and decorator.
 */
#include "modules/fernihttp/matchers/cel_library.h"

#include <utility>

#include "lib/base/format.h"
#include "lib/http/request.h"

namespace ferni::fernihttp::matchers {

using lib::cel::Decorator;
using lib::cel::EvalContext;
using lib::cel::Expr;
using lib::cel::ExprKind;
using lib::cel::ExprPtr;
using lib::cel::FunctionImpl;
using lib::cel::Library;
using lib::cel::MacroExpander;
using lib::cel::MacroHelper;
using lib::cel::Node;
using lib::cel::NodePtr;
using lib::cel::Type;
using lib::cel::Value;

namespace {

// Has to equal the function name that the expression matcher writes in place of {name}; otherwise
// placeholders given as matcher arguments would fail the shape checks below.
constexpr std::string_view kPlaceholderFunction = "ph";

// Serves error texts only. It names the type of the std::function held by the variant, not the
// callable inside that function.
std::string factoryTypeName(const CELMatcherFactoryKind& factory) {
  return std::visit([](const auto& f) { return lib::DemangledTypeName(typeid(f)); }, factory);
}

// An empty std::function converts to false, and calling it would throw, so the decorator and the
// binding both test this before build is reached.
bool validFactory(const CELMatcherFactoryKind& factory) {
  return std::visit([](const auto& f) { return static_cast<bool>(f); }, factory);
}

// Builds the matcher from data; with its MatchWithError when it offers one.
struct Built {
  // After a successful build at least one of the two pointers is set. A matcher with both
  // interfaces is held through both, and runMatcher then prefers with_error.
  std::shared_ptr<RequestMatcher> plain;
  std::shared_ptr<RequestMatcherWithError> with_error;
};

// Passes on the factory's own error and turns a null matcher into an error too, so that callers
// can use the result without testing the pointers again.
lib::Result<Built> build(const CELMatcherFactoryKind& factory, const Value& data) {
  Built b;
  if (const auto* f = std::get_if<CELMatcherWithErrorFactory>(&factory)) {
    lib::Result<std::shared_ptr<RequestMatcherWithError>> m = (*f)(data);
    if (!m.ok()) return m.error();
    b.with_error = std::move(*m);
  } else {
    lib::Result<std::shared_ptr<RequestMatcher>> m = std::get<CELMatcherFactory>(factory)(data);
    if (!m.ok()) return m.error();
    b.plain = std::move(*m);
    // A plain factory may hand out an object that also has the fallible interface. The cast finds
    // it, so that its errors reach the expression; for other matchers, and for null, it yields
    // null.
    b.with_error = std::dynamic_pointer_cast<RequestMatcherWithError>(b.plain);
  }
  if (!b.plain && !b.with_error) return lib::Error("matcher factory returned no matcher");
  return b;
}

// A failing matcher becomes an error value and not false, which leaves it to the expression and
// its caller to decide what the failure means.
Value runMatcher(const Built& b, const Value& req) {
  const auto* r = req.objectAs<CELHTTPRequest>();
  if (!r) return Value::ErrorText("matcher function needs the request as its first argument");
  if (b.with_error) {
    lib::Result<bool> m = b.with_error->MatchWithError(r->request());
    if (!m.ok()) return Value::Error(m.error());
    return Value::Bool(*m);
  }
  // With no with_error, build guarantees that plain is set.
  return Value::Bool(b.plain->Match(r->request()));
}

// Bytes of text in the data: what building a matcher from it costs.
uint64_t dataSize(const Value& v) {
  // Sizes add up through nested lists and maps, keys included, while values of other kinds count
  // nothing: {'Host': ['a', 'bc']} gives 4 + 1 + 2 = 7.
  if (v.isString()) return v.str().size();
  uint64_t n = 0;
  if (v.isList()) {
    for (const Value& e : v.list()) n += dataSize(e);
  } else if (v.isMap()) {
    for (const auto& [k, e] : v.map().entries) n += dataSize(k) + dataSize(e);
  }
  return n;
}

// The order matters: the decorator insists on the identifier req in first place, and both ways of
// running the matcher read the request from argument 0 and the data from argument 1.
ExprPtr matcherCall(MacroHelper& h, const std::string& function, ExprPtr data) {
  std::vector<ExprPtr> args;
  args.push_back(h.newIdent("req"));
  args.push_back(std::move(data));
  return h.newCall(function, std::move(args));
}

}  // namespace

Type CELRequestType() { return Type::Object(std::string(kCELRequestTypeName)); }

// A missing key and an empty name give the same result, so callers cannot tell an unnamed
// expression from a context without the key.
std::string MatcherNameOf(const Context& ctx) {
  const std::string* name = ctx.ctx().Value(kMatcherNameCtxKey);
  return name ? *name : std::string();
}

Value NotComparable(const Value& other) {
  // An operand that is already an error or unknown goes through unchanged, so that its cause is
  // not hidden behind a complaint about types.
  if (other.isErrorOrUnknown()) return other;
  return Value::ErrorText(other.debugString() + " is not comparable type");
}

Value CELHTTPRequest::equal(const Value& other) const {
  // Compares addresses: two wrappers around one request are equal, two requests with the same
  // content are not.
  if (const auto* o = other.objectAs<CELHTTPRequest>()) return Value::Bool(o->r_ == r_);
  return NotComparable(other);
}

Value CELHTTPRequest::convertToType(std::string_view) const { return Value::ErrorText("not implemented"); }

Value CELPkixName::equal(const Value& other) const {
  // The text must agree exactly, including the order and spacing of its parts. Only a string
  // operand is compared; another name object ends in the error below.
  if (other.isString()) return Value::Bool(other.str() == text_);
  return NotComparable(other);
}

Value CELPkixName::convertToType(std::string_view type_name) const {
  if (type_name == "string") return Value::String(text_);
  return Value::ErrorText("not implemented");
}

// ---- argument shapes ----

bool isCELStringLiteral(const Expr& e) { return e.isStringLiteral(); }

// Looks at the call's name alone. Its arguments are not checked here, and its value depends on the
// request.
bool isCELFerniPlaceholderCall(const Expr& e) { return e.isCall(kPlaceholderFunction); }

// Recurses with isCELStringExpr, so a chain is accepted when each leaf is a string or a
// placeholder: 'a' + ph(req, 'x') + 'b' passes, 'a' + 1 does not. The operator must also have no
// call target.
bool isCELConcatCall(const Expr& e) {
  if (!e.isCall("_+_") || e.target) return false;
  for (const ExprPtr& a : e.args)
    if (!a || !isCELStringExpr(*a)) return false;
  return true;
}

bool isCELStringExpr(const Expr& e) {
  return isCELStringLiteral(e) || isCELFerniPlaceholderCall(e) || isCELConcatCall(e);
}

// An empty list passes, since the loop finds nothing to refuse.
bool isCELStringListLiteral(const Expr& e) {
  if (e.kind != ExprKind::kList) return false;
  for (const ExprPtr& a : e.args)
    if (!a || !isCELStringExpr(*a)) return false;
  return true;
}

// ---- macros ----

MacroExpander celMatcherStringListMacroExpander(std::string function_name) {
  return [fn = std::move(function_name)](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.empty()) return h.error(-1, "matcher requires at least one argument");
    for (const ExprPtr& a : args)
      if (!isCELStringExpr(*a)) return h.error(a->pos, "matcher arguments must be string constants");
    // The arguments are moved only after all have passed, because the checks read them: for a
    // function f, ('/a', '/b') becomes f(req, ['/a', '/b']).
    return matcherCall(h, fn, h.newList(std::move(args)));
  };
}

MacroExpander celMatcherStringMacroExpander(std::string function_name) {
  return [fn = std::move(function_name)](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.size() != 1) return h.error(-1, "matcher requires one argument");
    if (!isCELStringExpr(*args[0])) return h.error(args[0]->pos, "matcher argument must be a string literal");
    // The argument goes over without a list around it, which fits the plain string type that
    // CELMatcherImpl declares for this form.
    return matcherCall(h, fn, std::move(args[0]));
  };
}

MacroExpander celMatcherJSONMacroExpander(std::string function_name) {
  return [fn = std::move(function_name)](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.size() != 1) return h.error(-1, "matcher requires a map literal argument");
    // Refers into the tree that args still owns, so it must not be used once that argument is
    // moved into the new call.
    const Expr& arg = *args[0];
    // Tested ahead of the general check so that the error can name the message type that was
    // written where a map belongs.
    if (arg.kind == ExprKind::kStruct)
      return h.error(arg.pos, lib::Sprintf("matcher input must be a map literal, not a %s", arg.name));
    if (arg.kind != ExprKind::kMap) return h.error(arg.pos, "matcher requires a map literal argument");
    // Goes one level deep: {'A': 'x', 'B': ['y', 'z']} passes, while a number or a nested map as a
    // value is refused at that value's position.
    for (const lib::cel::Entry& entry : arg.entries) {
      if (!isCELStringExpr(*entry.key)) return h.error(entry.pos, "matcher map keys must be string literals");
      if (!isCELStringExpr(*entry.value) && !isCELStringListLiteral(*entry.value))
        return h.error(entry.value->pos, "matcher map values must be string or list literals");
    }
    return matcherCall(h, fn, std::move(args[0]));
  };
}

// ---- functions ----

lib::Result<Library> CELMatcherImpl(std::string_view macro_name, std::string_view function_name,
                                    const std::vector<Type>& data_types, CELMatcherFactoryKind factory) {
  const std::string fn(function_name), macro(macro_name);
  const Type str = Type::String();
  // Holds for the variadic form and for the two- and three-string forms, whose macros gather the
  // arguments into one list. The other two forms replace it.
  Type data = Type::List(str);
  lib::cel::Macro m;
  if (data_types.size() == 1) {
    const std::string name = data_types[0].name();
    if (name == "list(string)") {
      m = lib::cel::Macro::GlobalVarArg(macro, celMatcherStringListMacroExpander(fn));
    } else if (data_types[0] == str) {
      data = str;
      m = lib::cel::Macro::Global(macro, 1, celMatcherStringMacroExpander(fn));
    } else if (data_types[0] == Type::Map(str, Type::Dyn())) {
      data = data_types[0];
      m = lib::cel::Macro::Global(macro, 1, celMatcherJSONMacroExpander(fn));
    } else {
      return lib::Errorf("unsupported matcher data type: %s", name);
    }
  } else if (data_types.size() == 2) {
    if (!(data_types[0] == str && data_types[1] == str))
      return lib::Errorf("unsupported matcher data type: %s, %s", data_types[0].name(), data_types[1].name());
    // The macro fixes the count at two, and the list expander then packs both strings into one
    // list. The factory therefore gets a list and has to rely on positions.
    m = lib::cel::Macro::Global(macro, 2, celMatcherStringListMacroExpander(fn));
  } else if (data_types.size() == 3) {
    if (!(data_types[0] == str && data_types[1] == str && data_types[2] == str))
      return lib::Errorf("unsupported matcher data type: %s, %s, %s", data_types[0].name(), data_types[1].name(),
                         data_types[2].name());
    m = lib::cel::Macro::Global(macro, 3, celMatcherStringListMacroExpander(fn));
  } else {
    // An empty list of types ends here as well.
    return lib::Errorf("unsupported matcher data type: %d types", data_types.size());
  }

  lib::cel::FunctionDecl decl;
  decl.name = fn;
  // The function name doubles as the overload id, and that id is what the decorator compares to
  // find its calls.
  decl.overloads.push_back(lib::cel::OverloadDecl::Global(fn, {CELRequestType(), data}, Type::Bool()));
  // Copies the factory, because the decorator below still needs it and takes it by move.
  decl.binding = CELMatcherRuntimeFunction(fn, factory);

  Library lib;
  lib.env_options.push_back(lib::cel::GlobalMacro(std::move(m)));
  lib.env_options.push_back(lib::cel::Function(std::move(decl)));
  lib.program_options.push_back(lib::cel::CustomDecorator(CELMatcherDecorator(fn, std::move(factory))));
  return lib;
}

// Returning the node untouched means that planning goes on with it as it was; an error makes
// planning fail.
Decorator CELMatcherDecorator(std::string function_name, CELMatcherFactoryKind factory) {
  return [fn = std::move(function_name), factory = std::move(factory)](NodePtr node) -> lib::Result<NodePtr> {
    if (node->kind() != Node::Kind::kCall) return node;
    auto* call = static_cast<lib::cel::CallNode*>(node.get());
    if (call->overloadId() != fn) return node;
    const auto& args = call->args();
    // A call written out by hand with something other than req in first place fails at planning,
    // whether or not its data is constant.
    if (args.size() != 2 || args[0]->kind() != Node::Kind::kIdent ||
        static_cast<const lib::cel::IdentNode&>(*args[0]).name() != "req")
      return lib::Error("missing 'req' argument");
    // Data that is not known yet, such as text with a placeholder, stays with the run-time
    // binding.
    if (args[1]->kind() != Node::Kind::kConst) return node;
    if (!validFactory(factory)) {
      return lib::Errorf("invalid matcher factory, must be CELMatcherFactory or CELMatcherWithErrorFactory: %s",
                         factoryTypeName(factory));
    }
    // Building at this point also reports bad data while the expression is planned instead of at
    // the first request.
    lib::Result<Built> built = build(factory, static_cast<const lib::cel::ConstNode&>(*args[1]).value());
    if (!built.ok()) return built.error();
    // This one matcher serves every later evaluation of the call, and copies of the lambda share
    // it.
    auto shared = std::make_shared<const Built>(std::move(*built));
    const int64_t id = call->id();
    std::vector<NodePtr> kept = call->releaseArgs();
    // Drops the data, which the matcher has already taken in, and leaves req as a[0]. The new
    // overload id ends in "_opt", so this decorator does not take the new node for one of its
    // calls again.
    kept.pop_back();
    return NodePtr(lib::cel::CallNode::Make(
        id, fn, fn + "_opt", std::move(kept),
        [shared](std::span<const Value> a, EvalContext&) -> Value { return runMatcher(*shared, a[0]); }));
  };
}

FunctionImpl CELMatcherRuntimeFunction(std::string function_name, CELMatcherFactoryKind factory) {
  // There is no way to return a failure from here, so an empty factory yields a binding that
  // answers each call with the same error value.
  if (!validFactory(factory)) {
    Value err = Value::ErrorText("CELMatcherRuntimeFunction invalid matcher factory: " + factoryTypeName(factory));
    return [err](std::span<const Value>, EvalContext&) -> Value { return err; };
  }
  return [fn = std::move(function_name), factory = std::move(factory)](std::span<const Value> a,
                                                                        EvalContext& ctx) -> Value {
    if (a.size() != 2) return lib::cel::NoSuchOverload(fn);
    // Building a matcher (compiling a pattern, say) is work like any other.
    if (!ctx.charge(1 + dataSize(a[1]))) return EvalContext::CostError();
    // Built for this evaluation and dropped after it. The charge comes first, so an exhausted
    // budget stops the call before the factory runs; ['ab', 'cde'] costs 1 + 5 = 6.
    lib::Result<Built> built = build(factory, a[1]);
    if (!built.ok()) return Value::Error(built.error());
    return runMatcher(*built, a[0]);
  };
}

// ---- data ----

lib::Result<std::map<std::string, std::vector<std::string>>> CELValueToMapStrList(const Value& data) {
  if (!data.isMap()) {
    return lib::Errorf("type conversion error from '%s' to 'map(string, dyn)'", std::string(data.typeName()));
  }
  // Given {'A': 'x', 'B': ['y', 'z']}, A holds one value and B two. A field with an empty list is
  // kept, with no values, and the first unsuitable key or value ends the conversion with an error.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : data.map().entries) {
    if (!k.isString()) return lib::Errorf("unsupported map key type in header match: %s", std::string(k.typeName()));
    std::vector<std::string> values;
    if (v.isString()) {
      values.emplace_back(v.str());
    } else if (v.isList()) {
      for (const Value& e : v.list()) {
        if (!e.isString()) return lib::Errorf("unsupported value type in matcher input: %s", std::string(v.typeName()));
        values.emplace_back(e.str());
      }
    } else {
      return lib::Errorf("unsupported value type in matcher input: %s", std::string(v.typeName()));
    }
    out[std::string(k.str())] = std::move(values);
  }
  return out;
}

// Order and duplicates are kept, which the two- and three-string forms need because their strings
// are told apart by position. An empty list gives an empty result, not an error.
lib::Result<std::vector<std::string>> CELValueToStrList(const Value& data) {
  if (!data.isList()) return lib::Errorf("matcher data must be a list of strings, not %s", std::string(data.typeName()));
  std::vector<std::string> out;
  out.reserve(data.list().size());
  for (const Value& e : data.list()) {
    if (!e.isString()) return lib::Errorf("matcher list elements must be strings, not %s", std::string(e.typeName()));
    out.emplace_back(e.str());
  }
  return out;
}

// The options of a stay ahead of those of b, and nothing is merged or checked for duplicates.
Library JoinCELLibraries(Library a, Library b) {
  for (auto& o : b.env_options) a.env_options.push_back(std::move(o));
  for (auto& o : b.program_options) a.program_options.push_back(std::move(o));
  return a;
}

}  // namespace ferni::fernihttp::matchers
