/*
 * Matches the parameters of a request's query string against a map from names to accepted values.
 * Every configured name must occur in the query with at least one accepted value. Names and values
 * may hold placeholders, which are filled in for each request when it has a Replacer. The map
 * comes from JSON, from directive tokens of the form name=value, or from the argument of the
 * expression function.
 */
#include "modules/fernihttp/matchers/query.h"

#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "lib/json/record.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchQuery);

lib::Error MatchQuery::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, params); }

void MatchQuery::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(params);
  // A failed marshal still writes an empty object, which keeps the surrounding JSON well-formed.
  out += text.ok() ? *text : std::string("{}");
}

ModuleInfo MatchQuery::FerniModule() const { return MakeModuleInfo<MatchQuery>("http.matchers.query"); }

lib::Result<bool> MatchQuery::MatchWithError(lib::http::Request& r) {
  lib::http::ParsedQuery parsed = lib::http::ParseQuery(r.url.raw_query);
  // No names: only a query without parameters, malformed pairs aside.
  if (params.empty()) return parsed.values.Empty();
  // Otherwise a malformed query ("a=1;b=2", a bad escape) matches nothing.
  if (parsed.error) return false;

  const Replacer* repl = GetReplacer(r);
  // Two buffers are needed: the expanded name may live in name_buf and is still compared while
  // value after value is expanded into value_buf.
  std::string name_buf, value_buf;
  // Unknown placeholders become empty. Without a Replacer the text is used as configured, braces
  // included.
  auto expand = [&](const std::string& text, std::string& buf) -> std::string_view {
    return repl ? repl->ReplaceAll(text, "", buf) : std::string_view(text);
  };
  const auto& entries = parsed.values.Entries();
  for (const auto& [configured_name, wanted] : params) {
    const std::string_view name = expand(configured_name, name_buf);
    bool present = false, satisfied = false;
    // A name may occur several times in the query, and one fitting occurrence is enough:
    // {"a":["1","2"]} accepts "a=3&a=2".
    for (const auto& [key, value] : entries) {
      if (key != name) continue;
      present = true;
      for (const std::string& configured_value : wanted) {
        const std::string_view want = expand(configured_value, value_buf);
        // "*" accepts every value, an empty one included, but the name itself must still be
        // present. The test follows the expansion, so a placeholder that yields "*" acts the same
        // way.
        if (want == "*" || want == value) {
          satisfied = true;
          break;
        }
      }
      if (satisfied) break;
    }
    // A name with an empty value list can never be satisfied, so it fails the match even when
    // present.
    if (!present || !satisfied) return false;
  }
  return true;
}

bool MatchQuery::Match(lib::http::Request& r) {
  // An error is treated as no match.
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Result<lib::cel::Library> MatchQuery::CELLibrary(Context&) {
  using lib::cel::Type;
  return CELMatcherImpl("query", "query_matcher_request_map", {Type::Map(Type::String(), Type::Dyn())},
                        MakeCELMatcherFactory<MatchQuery>(
                            [](MatchQuery& m, const lib::cel::Value& data) -> lib::Error {
                              auto params = CELValueToMapStrList(data);
                              if (!params.ok()) return params.error();
                              m.params = std::move(*params);
                              return {};
                            },
                            std::nullopt));
}

lib::Error MatchQuery::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    for (const std::string& arg : d.RemainingArgs()) {
      // Empty tokens are skipped, so a directive with only "" leaves the map empty, and the
      // matcher then wants a query without parameters.
      if (arg.empty()) continue;
      auto [name, value, found] = lib::Cut(arg, "=");
      if (!found) return d.Errf("malformed query matcher token: %s; must be in param=val format", arg);
      // Values of a repeated name add up, within a line and across lines: "a=1 a=2" gives
      // {"a":["1","2"]}.
      params[std::string(name)].emplace_back(value);
    }
    if (d.NextBlock(0)) return d.Err("malformed query matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
