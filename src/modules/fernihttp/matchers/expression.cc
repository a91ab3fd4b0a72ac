/*
 * Decides whether a request matches by evaluating a boolean expression on it. Provision does the
 * heavy work once: it turns {name} into ph calls, gathers the functions that matcher modules
 * offer, compiles the text, notes the placeholders it uses and plans the program. A match then
 * only binds req and evaluates, with ph fetching values from the request's replacer. Provision
 * therefore has to succeed before matching, and before UsesRequestBody can answer from the noted
 * names.
 */
#include "modules/fernihttp/matchers/expression.h"

#include <any>
#include <memory>
#include <typeinfo>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/crypto/name.h"
#include "lib/http/request.h"
#include "lib/json/record.h"
#include "lib/regex/regex.h"
#include "modules/fernihttp/matchers/cel_library.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

using lib::cel::EvalContext;
using lib::cel::Expr;
using lib::cel::ExprKind;
using lib::cel::Type;
using lib::cel::Value;

namespace {

// The rewrite further down spells this name out in its replacement text, and the matcher macros
// look for it in their arguments, so all of them have to change together.
constexpr std::string_view kPlaceholderFunction = "ph";
constexpr std::string_view kPlaceholderOverload = "ph_httpRequest_string";

// Placeholders that yield a certificate's distinguished name.
bool isNamePlaceholder(std::string_view name) {
  return lib::EqualFold(name, "http.request.tls.client.subject") ||
         lib::EqualFold(name, "http.request.tls.client.issuer");
}

Value timestamp(const lib::Time& t) { return Value::Timestamp(t.Unix(), static_cast<int32_t>(t.Nanosecond())); }

Value duration(lib::Duration d) {
  // Division truncates toward zero, so both parts carry the same sign: 1.5 seconds gives 1 and
  // 500000000, and -1.5 seconds gives -1 and -500000000.
  const int64_t ns = d.Nanoseconds();
  return Value::Duration(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000));
}

// A placeholder's value as an expression value. Borrowed text stays
// borrowed: it lives in the request, which outlives the evaluation.
Value placeholderToCEL(std::string_view name, const PlaceholderValue& v) {
  using K = PlaceholderValue::Kind;
  switch (v.kind()) {
    case K::kNull: return Value::Null();
    case K::kString:
      // Subject and issuer arrive as text and are wrapped to get the name type. Empty text stays
      // an ordinary string.
      if (isNamePlaceholder(name) && !v.text().empty()) return Value::Object(new CELPkixName(std::string(v.text())));
      return v.IsBorrowed() ? Value::BorrowedString(v.text()) : Value::String(v.text());
    case K::kBytes: return v.IsBorrowed() ? Value::BorrowedBytes(v.text()) : Value::Bytes(v.text());
    case K::kByte: return Value::Uint(v.byte());
    case K::kBool: return Value::Bool(v.boolean());
    case K::kInt: return Value::Int(v.int64());
    case K::kUint: return Value::Uint(v.uint64());
    case K::kFloat64:
    case K::kFloat32: return Value::Double(v.float64());
    case K::kTime: return timestamp(v.time());
    case K::kDuration: return duration(v.duration());
    case K::kError: return Value::Error(v.error());
    case K::kRunes:
    case K::kObject: break;
  }
  // Kinds that break out of the switch land here. A list of strings and a distinguished name keep
  // their structure, and whatever is left falls back to its text form.
  if (const auto* list = v.As<std::vector<std::string>>()) {
    std::vector<Value> items;
    items.reserve(list->size());
    for (const std::string& s : *list) items.push_back(Value::String(s));
    return Value::List(std::move(items));
  }
  if (const auto* dn = v.As<lib::crypto::DistinguishedName>()) return Value::Object(new CELPkixName(dn->String()));
  return Value::String(v.String());
}

// Native values the engine is handed: times, the request, names, and
// placeholder values; the rest takes the default conversion.
std::optional<Value> celTypeAdapter(const std::any& native) {
  if (const auto* t = std::any_cast<lib::Time>(&native)) return timestamp(*t);
  if (const auto* d = std::any_cast<lib::Duration>(&native)) return duration(*d);
  if (const auto* dn = std::any_cast<lib::crypto::DistinguishedName>(&native))
    return Value::Object(new CELPkixName(dn->String()));
  // No placeholder name is known at this point, so a subject or issuer given as text stays a plain
  // string.
  if (const auto* p = std::any_cast<PlaceholderValue>(&native)) return placeholderToCEL({}, *p);
  return std::nullopt;
}

// ph(req, name): the request placeholder's value.
Value placeholderFunc(std::span<const Value> a, EvalContext&) {
  // Both arguments exist, because the declared overload takes two and the rebinding below skips
  // calls with any other count.
  const auto* req = a[0].objectAs<CELHTTPRequest>();
  if (!req) {
    return Value::Error(lib::Errorf("invalid request of type '%v' to %s(request, placeholderVarName)",
                                    a[0].typeName(), kPlaceholderFunction));
  }
  if (!a[1].isString()) {
    return Value::Error(lib::Errorf("invalid placeholder variable name of type '%v' to %s(request, placeholderVarName)",
                                    a[1].typeName(), kPlaceholderFunction));
  }
  const Replacer* repl = GetReplacer(req->request());
  // A request without a replacer and a placeholder that is not found both read as null, so the
  // expression can test for absence instead of failing.
  if (!repl) return Value::Null();
  std::optional<PlaceholderValue> v = repl->Get(a[1].str());
  if (!v) return Value::Null();
  return placeholderToCEL(a[1].str(), *v);
}

// Binds ph calls to placeholderFunc directly, so that it sees arguments of
// any type (a dyn() one, say) and reports them itself.
lib::Result<lib::cel::NodePtr> bindPlaceholderCalls(lib::cel::NodePtr node) {
  if (node->kind() != lib::cel::Node::Kind::kCall) return node;
  auto* call = static_cast<lib::cel::CallNode*>(node.get());
  // Selects by function name and argument count, whatever overload was planned for the call.
  if (call->function() != kPlaceholderFunction || call->args().size() != 2) return node;
  // The id carries over so that the new node stands in the old one's place, and the arguments are
  // moved across, not copied.
  const int64_t id = call->id();
  return lib::cel::NodePtr(lib::cel::CallNode::Make(id, std::string(kPlaceholderFunction),
                                                    std::string(kPlaceholderOverload), call->releaseArgs(),
                                                    placeholderFunc));
}

// Every call of ph, before its children: the literal name, or empty.
void collectPlaceholders(const Expr* e, std::vector<std::string>& out) {
  // Child slots are passed on without a test, so null is normal here and ends the walk.
  if (!e) return;
  if (e->kind == ExprKind::kCall && e->name == kPlaceholderFunction) {
    if (e->args.size() == 2 && e->args[1]->isStringLiteral()) {
      out.emplace_back(e->args[1]->constant.str());
    } else {
      // The name is known only at evaluation, as in ph(req, 'a' + 'b'). The empty entry keeps a
      // trace of such a call for UsesRequestBody.
      out.emplace_back();
    }
  }
  collectPlaceholders(e->target.get(), out);
  for (const auto& a : e->args) collectPlaceholders(a.get(), out);
  for (const auto& en : e->entries) {
    collectPlaceholders(en.key.get(), out);
    collectPlaceholders(en.value.get(), out);
  }
  // These are the parts of a comprehension, which macros such as exists expand to. A placeholder
  // used inside a loop would go unnoticed without them.
  collectPlaceholders(e->iter_range.get(), out);
  collectPlaceholders(e->accu_init.get(), out);
  collectPlaceholders(e->loop_cond.get(), out);
  collectPlaceholders(e->loop_step.get(), out);
  collectPlaceholders(e->result.get(), out);
}

// The long JSON form, needed because a bare string has no room for the name.
struct ExpressionObject {
  std::string expr;
  std::string name;
};
FERNI_JSON_FIELDS(ExpressionObject, (expr, "expr"), (name, "name"));

}  // namespace

std::string rewriteCELPlaceholders(std::string_view expr) {
  // The first group takes the character ahead of the brace, or nothing at the start, and the
  // replacement puts it back. Names need a letter and at least one more character, so {a} is left
  // alone, while {http.request.method} becomes ph(req, "http.request.method").
  static const lib::regex::Regex kPlaceholder = lib::regex::Regex::MustCompile(R"(([^\\]|^){([a-zA-Z][\w.-]+)})");
  static const lib::regex::Regex kEscaped = lib::regex::Regex::MustCompile(R"(\\{([a-zA-Z][\w.-]+)})");
  // Without a brace neither pattern can match, so the text goes back as it is.
  if (expr.find('{') == std::string_view::npos) return std::string(expr);
  const std::string calls = kPlaceholder.ReplaceAllString(expr, R"(${1}ph(req, "${2}"))");
  // Has to run second: \{foo} is passed over by the first pattern and loses its backslash here. In
  // the opposite order the bare {foo} would then be taken for a placeholder.
  return kEscaped.ReplaceAllString(calls, "{${1}}");
}

FERNI_REGISTER_MODULE(MatchExpression);

lib::Error MatchExpression::UnmarshalJSON(std::string_view raw) {
  const size_t start = raw.find_first_not_of(" \t\r\n");
  // The first character that is not white space picks the form: a quote means the bare expression,
  // and everything else, empty input included, goes to the object parser.
  if (start != std::string_view::npos && raw[start] == '"') return lib::json::StrictUnmarshalJSON(raw, expr);
  ExpressionObject obj;
  if (lib::Error err = lib::json::StrictUnmarshalJSON(raw, obj)) return err;
  expr = std::move(obj.expr);
  name = std::move(obj.name);
  // What an earlier Provision derived belongs to the old expression, so it is dropped and
  // Provision has to run again.
  expanded_.clear();
  placeholders_.clear();
  prg_ = lib::cel::Program();
  return {};
}

void MatchExpression::MarshalJSON(std::string& out) const {
  // A matcher without a name is written in the short form, which UnmarshalJSON accepts as well.
  lib::Result<std::string> text =
      name.empty() ? lib::json::Marshal(expr) : lib::json::Marshal(ExpressionObject{expr, name});
  // There is no error to return from here, so a failure writes an empty JSON string, which keeps
  // the surrounding output well formed.
  out += text.ok() ? *text : std::string("\"\"");
}

ModuleInfo MatchExpression::FerniModule() const {
  return MakeModuleInfo<MatchExpression>("http.matchers.expression");
}

lib::Error MatchExpression::Provision(Context& ctx) {
  log_ = ctx.Logger(this);
  expanded_ = rewriteCELPlaceholders(expr);

  // Every matcher module that offers functions, in module ID order.
  lib::cel::Library matchers;
  // Producers read the name from this derived context through MatcherNameOf; ctx itself is not
  // changed.
  Context named = ctx.WithValue(kMatcherNameCtxKey, name);
  for (const ModuleInfo& info : GetModules("http.matchers")) {
    // The instance lives for this step of the loop only, so the library it returns must not refer
    // back to it.
    std::shared_ptr<Module> inst = info.New();
    auto* producer = dynamic_cast<CELLibraryProducer*>(inst.get());
    if (!producer) continue;
    lib::Result<lib::cel::Library> lib = producer->CELLibrary(named);
    if (!lib.ok()) {
      return lib::Errorf("error initializing CEL library for %s: %v", lib::DemangledTypeName(typeid(*inst)),
                         lib.error());
    }
    matchers = JoinCELLibraries(std::move(matchers), std::move(*lib));
  }

  const Type req = CELRequestType();
  // The result is declared as any type because a placeholder may turn out to be text, a number, a
  // list or null.
  lib::cel::FunctionDecl ph;
  ph.name = std::string(kPlaceholderFunction);
  ph.overloads.push_back(lib::cel::OverloadDecl::Global(std::string(kPlaceholderOverload), {req, Type::String()},
                                                        Type::Any(), placeholderFunc));
  lib::Result<std::shared_ptr<const lib::cel::Env>> env = lib::cel::Env::New({
      lib::cel::ObjectType({std::string(kCELRequestTypeName), /*receiver=*/true, /*fields=*/false}),
      lib::cel::ObjectType({std::string(kCELNameTypeName), /*receiver=*/true, /*fields=*/false}),
      lib::cel::Function(std::move(ph)),
      lib::cel::Variable("req", req),
      lib::cel::CustomTypeAdapter(celTypeAdapter),
      lib::cel::Strings(),
      lib::cel::Bindings(),
      lib::cel::Lists(),
      lib::cel::Math(),
      lib::cel::UseLibrary(std::move(matchers)),
  });
  if (!env.ok()) return lib::Errorf("setting up CEL environment: %v", env.error());

  lib::Result<lib::cel::Ast> ast = (*env)->compile(expanded_);
  if (!ast.ok()) return lib::Errorf("compiling CEL program: %s", ast.error().message());
  const Type result = ast->resultType();
  // The type is settled at compile time, so an expression such as 1 + 1 is refused here and not at
  // the first request.
  if (!(result == Type::Bool())) return lib::Errorf("CEL request matcher expects return type of bool, not %s", result.name());

  // Cleared first so that a repeated Provision does not pile up names from an earlier run.
  placeholders_.clear();
  collectPlaceholders(ast->root.get(), placeholders_);

  lib::Result<lib::cel::Program> prg = (*env)->program(*ast, {lib::cel::Optimize(), lib::cel::CustomDecorator(bindPlaceholderCalls)});
  if (!prg.ok()) return lib::Errorf("compiling CEL program: %s", prg.error().message());
  // Assigned last, so that a Provision that fails leaves prg_ as it was.
  prg_ = std::move(*prg);
  return {};
}

lib::Result<bool> MatchExpression::MatchWithError(lib::http::Request& r) {
  // The wrapper sits on the stack and the activation only borrows it. That is enough because the
  // result is reduced to a bool or an error before the function returns.
  const CELHTTPRequest req(&r);
  const lib::cel::VarActivation activation("req", lib::cel::Value::BorrowedObject(&req));
  const Value v = prg_.eval(activation);
  if (v.isError()) {
    log_.Error("evaluating expression", lib::log::Err(v.error()));
    return v.error();
  }
  // A result that is neither an error nor a bool counts as no match.
  return v.isBool() && v.boolValue();
}

bool MatchExpression::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  if (!m.ok()) {
    // Keeps the error for later readers of the request, as the bool result cannot carry it.
    SetVar(r, "matchers.error", PlaceholderValue(m.error()));
    return false;
  }
  return *m;
}

bool MatchExpression::UsesRequestBody() const {
  std::string braced;
  for (const std::string& p : placeholders_) {
    // The names were collected without braces, so they are put back for a check that works on text
    // with placeholders. Before Provision the list is empty and the answer is false.
    braced.assign("{").append(p).append("}");
    if (MentionsRequestBody(braced)) return true;
  }
  return false;
}

lib::Error MatchExpression::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the matcher name
  // The number of tokens picks the form: {http.request.method} == 'GET' is three tokens, joined
  // again with single spaces, whereas an expression quoted as a whole is one.
  const int args = d.CountRemainingArgs();
  if (args == 0) return d.ArgErr();
  if (args > 1) {
    // Unquoted tokens of one line: the expression as written.
    expr = lib::Join(d.RemainingArgsRaw(), " ");
  } else {
    d.NextArg();
    // Takes the token's value, and this is the branch that fills in name, from the matcher_name of
    // the context.
    expr = d.Val();
    name = d.GetContextString("matcher_name");
  }
  // A matcher holds a single expression, so any token left after it is refused instead of
  // replacing the first.
  if (d.Next()) return d.Err("repeated expression matchers are not supported, combine them into one expression with &&");
  return {};
}

}  // namespace ferni::fernihttp::matchers
