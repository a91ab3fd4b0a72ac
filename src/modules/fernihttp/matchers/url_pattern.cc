/*
 * Decides whether a request's URL fits a URL pattern, and publishes what the pattern captured.
 * Provision compiles the pattern and settles once whether runs of slashes merge; MatchWithError
 * relies on both results, so a matcher must be provisioned before it is asked. Matching rebuilds
 * an absolute URL from the scheme, Host, cleaned path and raw query, runs the compiled pattern on
 * it and writes the groups to the request's replacer. The settings come from JSON, from
 * UnmarshalVoviridod or from ForExpression, which also provisions and serves both expression
 * functions.
 */
#include "modules/fernihttp/matchers/url_pattern.h"

#include <string>

#include "lib/base/format.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "modules/fernihttp/matchers/path_normalize.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchURLPattern);

namespace {

// The path part of the pattern as written: what follows the authority of a
// full pattern, or the whole of a path-only one.
std::string_view patternPath(std::string_view p) {
  const size_t scheme_end = p.find("://");
  if (scheme_end == std::string_view::npos) return p;
  const size_t slash = p.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view() : p.substr(slash);
}

}  // namespace

ModuleInfo MatchURLPattern::FerniModule() const {
  return MakeModuleInfo<MatchURLPattern>("http.matchers.url_pattern");
}

lib::Error MatchURLPattern::Provision(Context&) {
  std::string text = pattern;
  if (base_url.empty() && text.find("://") == std::string::npos) text.insert(0, "*://*:*");
  lib::urlpattern::Options options;
  options.ignore_case = ignore_case;
  lib::Result<lib::urlpattern::URLPattern> compiled = lib::urlpattern::URLPattern::Compile(text, base_url, options);
  if (!compiled.ok()) return lib::Errorf("unable to parse URL pattern: %w", compiled.error());
  compiled_ = std::move(*compiled);
  // Reached only after a successful compile, so a failed Provision leaves both derived fields as
  // they were.
  merge_slashes_ = patternPath(pattern).find("//") == std::string_view::npos;
  return {};
}

lib::Result<bool> MatchURLPattern::MatchWithError(lib::http::Request& r) {
  // Buffers reused by every match on this thread.
  thread_local std::string normalized, cleaned, scratch, input;
  thread_local lib::urlpattern::MatchResult result;
  normalizeWindowsPathInto(r.url.path, normalized);
  const std::string_view clean = cleanPathInto(normalized, merge_slashes_, cleaned, scratch);
  // The URL is written whole rather than resolved against a base: a path
  // beginning with "//" would otherwise be read as a host, and a Host that
  // holds URL delimiters would move the path.
  const std::string_view host = r.EffectiveHost();
  if (host.find_first_of("/\\?#@") != std::string_view::npos) return false;
  input.assign(r.tls ? "https://" : "http://").append(host);
  // An absolute URL needs a path, so an empty one becomes the root. Other paths are escaped again
  // after cleaning, which is why a capture from "/files/a%20b" reads "a%20b".
  if (clean.empty()) {
    input.push_back('/');
  } else {
    input.append(lib::http::PathEscapeWhole(clean));
  }
  // The "?" is added only with a query, so "/s?q=:v" does not match a plain "/s".
  if (!r.url.raw_query.empty()) input.append("?").append(r.url.raw_query);
  // Leaving here keeps the placeholders untouched when nothing matched.
  if (!compiled_.Exec(input, {}, result)) return false;
  // A request without a replacer still matches; its groups are just not published.
  if (Replacer* repl = GetReplacer(r)) {
    std::string key;
    for (size_t i = 0; i < lib::urlpattern::kComponents; ++i) {
      const std::string_view component = lib::urlpattern::ComponentName(lib::urlpattern::Component(i));
      // "/users/:id" on "/users/42" sets "http.url_pattern.pathname.id" to "42". Groups without a
      // name are keyed by number, as in "port.0".
      for (const auto& [name, value] : result.components[i].groups) {
        key.assign("http.url_pattern.").append(component).append(".").append(name);
        repl->Set(key, PlaceholderValue(value ? *value : std::string()));
      }
    }
  }
  return true;
}

// An error counts as no match, since this interface has no way to report one.
bool MatchURLPattern::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

// Both overloads share the name "url_pattern" but need distinct function ids and argument types
// before their libraries are joined.
lib::Result<lib::cel::Library> MatchURLPattern::CELLibrary(Context& ctx) {
  using lib::cel::Type;
  using lib::cel::Value;
  CELMatcherWithErrorFactory pattern_only =
      [ctx](const Value& data) -> lib::Result<std::shared_ptr<RequestMatcherWithError>> {
    if (!data.isString()) return lib::Error("url_pattern expects a string argument");
    // The captured context is const inside the lambda, while provisioning takes a mutable
    // reference, hence a copy for each call.
    Context c = ctx;
    lib::Result<std::unique_ptr<MatchURLPattern>> m = ForExpression(c, std::string(data.str()));
    if (!m.ok()) return m.error();
    return std::shared_ptr<RequestMatcherWithError>(std::move(*m));
  };
  CELMatcherWithErrorFactory with_base =
      [ctx](const Value& data) -> lib::Result<std::shared_ptr<RequestMatcherWithError>> {
    lib::Result<std::vector<std::string>> args = CELValueToStrList(data);
    if (!args.ok()) return args.error();
    // Guards the two index accesses below.
    if (args->size() != 2) return lib::Error("url_pattern expects a pattern and a base URL");
    Context c = ctx;
    lib::Result<std::unique_ptr<MatchURLPattern>> m = ForExpression(c, (*args)[0], (*args)[1]);
    if (!m.ok()) return m.error();
    return std::shared_ptr<RequestMatcherWithError>(std::move(*m));
  };
  lib::Result<lib::cel::Library> one =
      CELMatcherImpl("url_pattern", "url_pattern_request_string", {Type::String()}, std::move(pattern_only));
  if (!one.ok()) return one.error();
  lib::Result<lib::cel::Library> two = CELMatcherImpl("url_pattern", "url_pattern_request_string_string",
                                                      {Type::String(), Type::String()}, std::move(with_base));
  if (!two.ok()) return two.error();
  return JoinCELLibraries(std::move(*one), std::move(*two));
}

lib::Error MatchURLPattern::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  // Fields are not reset between occurrences: a later pattern replaces the earlier one, while
  // base_url and ignore_case carry over.
  while (d.Next()) {
    // A second argument starts another occurrence, which lacks its pattern.
    std::string value;
    if (!d.Args(&value)) return d.Err("expected exactly one URL pattern");
    pattern = std::move(value);
    while (d.NextBlock(0)) {
      const std::string option = d.Val();
      if (option == "base_url") {
        std::string url;
        if (!d.Args(&url)) return d.ArgErr();
        base_url = std::move(url);
      } else if (option == "ignore_case") {
        // The option is a bare flag, so "ignore_case yes" is an error.
        if (d.NextArg()) return d.ArgErr();
        ignore_case = true;
      } else {
        return d.Errf("unrecognized url_pattern option '%s'", option);
      }
    }
  }
  return {};
}

// The caller owns the result, which is handed out only once provisioned; on error the half-built
// matcher is destroyed. ignore_case keeps its default of false.
lib::Result<std::unique_ptr<MatchURLPattern>> MatchURLPattern::ForExpression(Context& ctx, std::string pattern,
                                                                             std::string base_url) {
  auto m = std::make_unique<MatchURLPattern>();
  m->pattern = std::move(pattern);
  m->base_url = std::move(base_url);
  if (lib::Error err = m->Provision(ctx)) return err;
  return m;
}

}  // namespace ferni::fernihttp::matchers
