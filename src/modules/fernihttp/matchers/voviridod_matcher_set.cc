/*
 * Turns a nested matcher set into JSON in two passes. The first collects tokens by matcher name,
 * so that repeated lines of one matcher reach its parser together; the second has each matcher's
 * module parse its group and serialize the result. An error in either the lookup, the parsing or
 * the serializing ends the whole set.
 */
#include "modules/fernihttp/matchers/voviridod_matcher_set.h"

#include <string>
#include <utility>
#include <vector>

#include "ferni/modules.h"
#include "lib/base/format.h"

namespace ferni::fernihttp::matchers {

namespace voviridod = ferniconfig::voviridod;

lib::Result<RawMatcherSet> ParseVoviridodNestedMatcherSet(voviridod::Dispenser& d) {
  // Taken before the cursor moves, since the block loop needs the depth of the opening token.
  const int nesting = d.Nesting();
  // Each matcher name's tokens, names in the order first seen.
  std::vector<std::pair<std::string, std::vector<voviridod::Token>>> groups;
  // The reference points into a vector element and may dangle once another name is added, so use
  // it before the next call.
  auto group = [&groups](const std::string& name) -> std::vector<voviridod::Token>& {
    for (auto& [n, tokens] : groups)
      if (n == name) return tokens;
    return groups.emplace_back(name, std::vector<voviridod::Token>{}).second;
  };

  while (d.NextArg() || d.NextBlock(nesting)) {
    if (d.Token().Quoted()) {
      // A quoted text is an expression; what follows it on the line is read
      // as further matchers.
      voviridod::Token quoted = d.Token();
      // The made-up name token gives the module the usual form of name then argument. File,
      // imports and line are copied so that errors point at the quoted text.
      voviridod::Token name;
      name.file = quoted.file;
      name.imports = quoted.imports;
      name.line = quoted.line;
      name.text = "expression";
      std::vector<voviridod::Token>& tokens = group("expression");
      tokens.push_back(std::move(name));
      tokens.push_back(std::move(quoted));
      continue;
    }
    const std::string name = d.Val();
    voviridod::Segment segment = d.NextSegment();
    std::vector<voviridod::Token>& tokens = group(name);
    // Two lines "path /a" and "path /b" end up as one token run, which the module reads as two
    // occurrences.
    tokens.insert(tokens.end(), std::make_move_iterator(segment.tokens.begin()),
                  std::make_move_iterator(segment.tokens.end()));
  }

  RawMatcherSet set;
  for (auto& [name, tokens] : groups) {
    lib::Result<ModuleInfo> info = GetModule("http.matchers." + name);
    if (!info.ok()) return d.Errf("getting matcher module '%s': %v", name, info.error());
    std::shared_ptr<Module> inst = info->New();
    auto* unmarshaler = dynamic_cast<voviridod::Unmarshaler*>(inst.get());
    if (!unmarshaler) return d.Errf("matcher module '%s' is not a Voviridod unmarshaler", name);
    voviridod::Dispenser nested(std::move(tokens));
    if (lib::Error err = unmarshaler->UnmarshalVoviridod(nested)) return err;
    // A module can parse its tokens and still not match requests, so either matcher interface is
    // required.
    if (!dynamic_cast<RequestMatcherWithError*>(inst.get()) && !dynamic_cast<RequestMatcher*>(inst.get()))
      return lib::Errorf("matcher module '%s' is not a request matcher", name);
    lib::Result<std::string> json = MarshalModule(*inst);
    if (!json.ok())
      return lib::Errorf("marshaling %s matcher: %v", lib::DemangledTypeName(typeid(*inst)), json.error());
    set.insert_or_assign(name, lib::json::RawJSON(std::move(*json)));
  }
  return set;
}

}  // namespace ferni::fernihttp::matchers
