/*
 * Compares the request method with a configured list. The list arrives as JSON, as configuration
 * lines or from a CEL expression, and all three end up in the same methods vector. Provision
 * upper-cases that vector in place, after which matching is a plain linear search that changes
 * nothing. The request's own method is never upper-cased, so "get" in a request does not match a
 * configured "get" once provisioned.
 */
#include "modules/fernihttp/matchers/method.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/json/record.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchMethod);

lib::Error MatchMethod::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, methods); }

void MatchMethod::MarshalJSON(std::string& out) const {
  // A list that cannot be marshaled is written as an empty one, since this hook has no way to
  // return an error.
  lib::Result<std::string> text = lib::json::Marshal(methods);
  out += text.ok() ? *text : std::string("[]");
}

ModuleInfo MatchMethod::FerniModule() const { return MakeModuleInfo<MatchMethod>("http.matchers.method"); }

lib::Error MatchMethod::Provision(Context&) {
  for (std::string& m : methods) m = lib::ToUpperASCII(m);
  return {};
}

lib::Result<bool> MatchMethod::MatchWithError(lib::http::Request& r) {
  // An empty list finds nothing and so matches no request.
  return std::find(methods.begin(), methods.end(), r.method) != methods.end();
}

// The dereference relies on MatchWithError having no error path; if one is added, this must check
// the result first.
bool MatchMethod::Match(lib::http::Request& r) { return *MatchWithError(r); }

lib::Result<lib::cel::Library> MatchMethod::CELLibrary(Context&) {
  // Not provisioned: the methods are compared as written.
  return CELMatcherImpl("method", "method_request_list", {lib::cel::Type::List(lib::cel::Type::String())},
                        MakeCELMatcherFactory<MatchMethod>(
                            [](MatchMethod& m, const lib::cel::Value& data) -> lib::Error {
                              lib::Result<std::vector<std::string>> methods = CELValueToStrList(data);
                              // An argument that is not a list of strings is returned as an error
                              // instead of leaving an empty list that would silently match
                              // nothing.
                              if (!methods.ok()) return methods.error();
                              m.methods = std::move(*methods);
                              return {};
                            },
                            std::nullopt));
}

lib::Error MatchMethod::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    // Appends, so repeated lines add up: "method get POST" followed by "method PUT" gives three
    // methods in that order.
    methods.insert(methods.end(), args.begin(), args.end());
    if (d.NextBlock(0)) return d.Err("malformed method matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
