/*
 * Matches the request path against a regular expression. The path gets the Windows rules, then the
 * cleaning, and goes to MatchRegexp, which also handles provisioning, validation and directive
 * parsing. Captures are written to the request's Replacer. The expression function path_regexp has
 * two overloads, which differ only in where the matcher's name comes from.
 */
#include "modules/fernihttp/matchers/path_regexp.h"

#include <string>

#include "lib/http/request.h"
#include "modules/fernihttp/matchers/path_normalize.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchPathRE);

ModuleInfo MatchPathRE::FerniModule() const { return MakeModuleInfo<MatchPathRE>("http.matchers.path_regexp"); }

lib::Error MatchPathRE::Provision(Context&) { return MatchRegexp::Provision(); }

lib::Error MatchPathRE::Validate() { return MatchRegexp::Validate(); }

lib::Result<bool> MatchPathRE::MatchWithError(lib::http::Request& r) {
  // Buffers reused by every match on this thread.
  thread_local std::string normalized, cleaned, scratch;
  // Normalising comes first so that the cleaning sees slashes and trimmed segments: "/a\..\b."
  // becomes "/a/../b", then "/b". The resulting view may point into either normalized or cleaned,
  // so both must stay untouched until the match is done.
  normalizeWindowsPathInto(r.url.path, normalized);
  const std::string_view input = cleanPathInto(normalized, true, cleaned, scratch);
  if (Replacer* repl = GetReplacer(r)) return MatchRegexp::Match(input, *repl);
  // A request without state has nowhere to keep captures.
  Replacer discard(kEmptyReplacer);
  return MatchRegexp::Match(input, discard);
}

// An error counts as no match here; callers that need to tell them apart use MatchWithError.
bool MatchPathRE::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Result<lib::cel::Library> MatchPathRE::CELLibrary(Context& ctx) {
  using lib::cel::Type;
  // Captures are named after the expression's matcher unless a name is given.
  const std::string matcher_name = MatcherNameOf(ctx);
  // The lambdas capture matcher_name by value, so they do not depend on this call's locals.
  lib::Result<lib::cel::Library> pattern_only = CELMatcherImpl(
      "path_regexp", "path_regexp_request_string", {Type::String()},
      MakeCELMatcherFactory<MatchPathRE>(
          [matcher_name](MatchPathRE& m, const lib::cel::Value& data) -> lib::Error {
            if (!data.isString()) return lib::Error("path_regexp argument was not a string");
            m.name = matcher_name;
            m.pattern = std::string(data.str());
            return {};
          },
          ctx));
  if (!pattern_only.ok()) return pattern_only.error();
  lib::Result<lib::cel::Library> named = CELMatcherImpl(
      "path_regexp", "path_regexp_request_string_string", {Type::String(), Type::String()},
      MakeCELMatcherFactory<MatchPathRE>(
          [matcher_name](MatchPathRE& m, const lib::cel::Value& data) -> lib::Error {
            lib::Result<std::vector<std::string>> args = CELValueToStrList(data);
            if (!args.ok()) return args.error();
            // The size check guards the two indexed reads below.
            if (args->size() != 2) return lib::Error("path_regexp expects a name and a pattern");
            // An empty name falls back to the matcher's name, as in the one-argument form.
            m.name = (*args)[0].empty() ? matcher_name : (*args)[0];
            m.pattern = (*args)[1];
            return {};
          },
          ctx));
  if (!named.ok()) return named.error();
  return JoinCELLibraries(std::move(*pattern_only), std::move(*named));
}

lib::Error MatchPathRE::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  return MatchRegexp::UnmarshalVoviridod(d);
}

}  // namespace ferni::fernihttp::matchers
