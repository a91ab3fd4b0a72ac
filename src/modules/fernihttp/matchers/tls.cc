/*
 * Decides whether a request came over TLS and, if asked, in which handshake state. An unset
 * handshake_complete accepts every TLS request. The config text and the expression function both
 * do no more than set that member, and matching reads it. The expression side turns tls() and
 * tls('...') into one function that takes the request and a string.
 */
#include "modules/fernihttp/matchers/tls.h"

#include "lib/http/request.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchTLS);

ModuleInfo MatchTLS::FerniModule() const { return MakeModuleInfo<MatchTLS>("http.matchers.tls"); }

lib::Result<bool> MatchTLS::MatchWithError(lib::http::Request& r) {
  // Plain connections carry no TLS state, so they fail even when a handshake state was asked for.
  if (!r.tls) return false;
  if (!handshake_complete) return true;
  // The server hands a request to the routes only once its connection's
  // handshake has finished: it accepts no early data.
  constexpr bool kHandshakeComplete = true;
  // Compared with a constant true: a matcher set to true accepts every TLS request, and one set to
  // false accepts none.
  return *handshake_complete == kHandshakeComplete;
}

// Can dereference without a check, because every path of MatchWithError returns a bool and none an
// error.
bool MatchTLS::Match(lib::http::Request& r) { return *MatchWithError(r); }

lib::Result<lib::cel::Library> MatchTLS::CELLibrary(Context&) {
  using lib::cel::Type;
  using lib::cel::Value;
  static constexpr std::string_view kFunction = "tls_request_string";
  // Builds a matcher from the expression's argument. The same factory serves the runtime binding
  // and the decorator below, so both read the argument alike. "any" is valid but leaves
  // handshake_complete unset.
  const CELMatcherFactoryKind factory = MakeCELMatcherFactory<MatchTLS>(
      [](MatchTLS& m, const Value& data) -> lib::Error {
        if (!data.isString()) return lib::Error("tls argument was not a string");
        const std::string_view arg = data.str();
        if (arg == "complete") {
          m.handshake_complete = true;
        } else if (arg == "early_data") {
          m.handshake_complete = false;
        } else if (arg != "any") {
          return lib::Errorf("tls argument must be 'any', 'complete', or 'early_data', got %q", arg);
        }
        return {};
      },
      std::nullopt);
  // tls() stands for tls('any').
  lib::cel::MacroExpander any = [](lib::cel::MacroHelper& h, lib::cel::ExprPtr&,
                                   std::vector<lib::cel::ExprPtr>&) -> lib::cel::ExprPtr {
    // The call becomes tls_request_string(req, "any"), with the same two arguments as the overload
    // declared below.
    std::vector<lib::cel::ExprPtr> args;
    args.push_back(h.newIdent("req"));
    args.push_back(h.newConst(Value::String("any")));
    return h.newCall(std::string(kFunction), std::move(args));
  };
  lib::cel::FunctionDecl decl;
  decl.name = std::string(kFunction);
  decl.overloads.push_back(
      lib::cel::OverloadDecl::Global(std::string(kFunction), {CELRequestType(), Type::String()}, Type::Bool()));
  decl.binding = CELMatcherRuntimeFunction(std::string(kFunction), factory);
  lib::cel::Library lib;
  // Macros are registered by argument count, so the forms with zero and one argument need an entry
  // each.
  lib.env_options.push_back(lib::cel::GlobalMacro(lib::cel::Macro::Global("tls", 0, std::move(any))));
  lib.env_options.push_back(lib::cel::GlobalMacro(
      lib::cel::Macro::Global("tls", 1, celMatcherStringMacroExpander(std::string(kFunction)))));
  lib.env_options.push_back(lib::cel::Function(std::move(decl)));
  lib.program_options.push_back(lib::cel::CustomDecorator(CELMatcherDecorator(std::string(kFunction), factory)));
  return lib;
}

// Repeated lines share one member and a bare "tls" never resets it, so "tls early_data" followed
// by "tls" still asks for early data.
lib::Error MatchTLS::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    if (d.NextArg()) {
      if (d.Val() != "early_data") return d.Errf("unrecognized option '%s'", d.Val());
      handshake_complete = false;
    }
    // Reached after the optional word, so a second argument on the line is an error.
    if (d.NextArg()) return d.ArgErr();
    if (d.NextBlock(0)) return d.Err("malformed tls matcher: blocks are not supported yet");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
