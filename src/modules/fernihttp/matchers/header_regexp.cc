#include "modules/fernihttp/matchers/header_regexp.h"

#include "lib/http/request.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matchers/header.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchHeaderRE);

lib::Error MatchHeaderRE::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, fields); }

void MatchHeaderRE::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(fields);
  out += text.ok() ? *text : std::string("{}");
}

ModuleInfo MatchHeaderRE::FerniModule() const { return MakeModuleInfo<MatchHeaderRE>("http.matchers.header_regexp"); }

lib::Error MatchHeaderRE::Provision(Context&) {
  for (auto& [field, re] : fields)
    if (lib::Error err = re.Provision()) return err;
  return {};
}

lib::Error MatchHeaderRE::Validate() {
  for (const auto& [field, re] : fields)
    if (lib::Error err = re.Validate()) return err;
  return {};
}

lib::Result<bool> MatchHeaderRE::MatchWithError(lib::http::Request& r) {
  Replacer* repl = GetReplacer(r);
  // A request without state has nowhere to keep captures.
  std::optional<Replacer> discard;
  if (!repl) repl = &discard.emplace(kEmptyReplacer);
  const std::vector<std::string>* te = r.transfer_encoding.empty() ? nullptr : &r.transfer_encoding;
  for (const auto& [field, re] : fields) {
    bool matched = false;
    forEachHeaderFieldVal(r.header, field, r.host, te, [&](std::string_view value) {
      matched = re.Match(value, *repl);
      return matched;
    });
    if (!matched) return false;
  }
  return true;
}

bool MatchHeaderRE::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Result<lib::cel::Library> MatchHeaderRE::CELLibrary(Context& ctx) {
  using lib::cel::Type;
  const std::string matcher_name = MatcherNameOf(ctx);
  // args: [name,] field, pattern
  auto fill = [matcher_name](size_t want) {
    return [matcher_name, want](MatchHeaderRE& m, const lib::cel::Value& data) -> lib::Error {
      lib::Result<std::vector<std::string>> args = CELValueToStrList(data);
      if (!args.ok()) return args.error();
      if (args->size() != want) return lib::Errorf("header_regexp expects %d arguments", want);
      MatchRegexp re;
      re.name = want == 3 && !(*args)[0].empty() ? (*args)[0] : matcher_name;
      re.pattern = args->back();
      m.fields[(*args)[want - 2]] = std::move(re);
      return {};
    };
  };
  lib::Result<lib::cel::Library> field_pattern =
      CELMatcherImpl("header_regexp", "header_regexp_request_string_string", {Type::String(), Type::String()},
                     MakeCELMatcherFactory<MatchHeaderRE>(fill(2), ctx));
  if (!field_pattern.ok()) return field_pattern.error();
  lib::Result<lib::cel::Library> named = CELMatcherImpl(
      "header_regexp", "header_regexp_request_string_string_string", {Type::String(), Type::String(), Type::String()},
      MakeCELMatcherFactory<MatchHeaderRE>(fill(3), ctx));
  if (!named.ok()) return named.error();
  return JoinCELLibraries(std::move(*field_pattern), std::move(*named));
}

lib::Error MatchHeaderRE::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    std::string first, second, third;
    if (!d.Args(&first, &second)) return d.ArgErr();
    std::string name, field, pattern;
    if (d.Args(&third)) {
      name = std::move(first);
      field = std::move(second);
      pattern = std::move(third);
    } else {
      field = std::move(first);
      pattern = std::move(second);
    }
    if (name.empty()) name = d.GetContextString("matcher_name");
    if (fields.contains(field))
      return d.Errf("header_regexp matcher can only be used once per named matcher, per header field: %s", field);
    MatchRegexp& re = fields[field];
    re.name = std::move(name);
    re.pattern = std::move(pattern);
    if (d.NextBlock(0)) return d.Err("malformed header_regexp matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
