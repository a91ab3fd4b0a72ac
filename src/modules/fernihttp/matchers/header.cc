#include "modules/fernihttp/matchers/header.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/json/record.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {
lib::Error unmarshalHeaderRules(ferniconfig::voviridod::Dispenser& d, HeaderRules& rules) {
  while (d.Next()) {
    std::string field;
    if (!d.Args(&field)) return d.Errf("malformed header matcher: expected field");
    if (field.starts_with('!')) {
      if (field.size() == 1) return d.Errf("malformed header matcher: must have field name following ! character");
      rules[field.substr(1)] = std::nullopt;
      if (d.NextArg()) return d.Errf("malformed header matcher: null matching headers cannot have a field value");
    } else {
      if (!d.NextArg()) return d.Errf("malformed header matcher: expected both field and value");
      std::optional<std::vector<std::string>>& values = rules[lib::http::CanonicalHeaderKey(field)];
      if (!values) values.emplace();
      values->push_back(d.Val());
    }
    if (d.NextBlock(0)) return d.Err("malformed header matcher: blocks are not supported");
  }
  return {};
}

FERNI_REGISTER_MODULE(MatchHeader);

lib::Error MatchHeader::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, fields); }

void MatchHeader::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(fields);
  out += text.ok() ? *text : std::string("{}");
}

ModuleInfo MatchHeader::FerniModule() const { return MakeModuleInfo<MatchHeader>("http.matchers.header"); }

lib::Result<bool> MatchHeader::MatchWithError(lib::http::Request& r) {
  const Replacer* repl = nullptr;
  // The replacer is only made for rules that hold placeholders.
  for (const auto& [field, allowed] : fields) {
    if (!allowed) continue;
    if (std::any_of(allowed->begin(), allowed->end(),
                    [](const std::string& v) { return v.find('{') != std::string::npos; })) {
      repl = GetReplacer(r);
      break;
    }
  }
  return matchHeaders(r.header, fields, r.host, r.transfer_encoding.empty() ? nullptr : &r.transfer_encoding, repl);
}

bool MatchHeader::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Result<lib::cel::Library> MatchHeader::CELLibrary(Context&) {
  using lib::cel::Type;
  return CELMatcherImpl("header", "header_matcher_request_map", {Type::Map(Type::String(), Type::Dyn())},
                        MakeCELMatcherFactory<MatchHeader>(
                            [](MatchHeader& m, const lib::cel::Value& data) -> lib::Error {
                              auto fields = CELValueToMapStrList(data);
                              if (!fields.ok()) return fields.error();
                              for (auto& [field, values] : *fields) m.fields[field] = std::move(values);
                              return {};
                            },
                            std::nullopt));
}

lib::Error MatchHeader::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  return unmarshalHeaderRules(d, fields);
}

}  // namespace ferni::fernihttp::matchers
