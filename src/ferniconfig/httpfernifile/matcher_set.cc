/*
 * Turns a nested list of request matchers into a map from matcher name to raw JSON.
 * ParseVoviridodNestedMatcherSet first gathers the tokens of each name into a group, and only then
 * has unmarshalMatcherModule run one module over each group, so several lines of one matcher end
 * up in a single module. Quoted texts join the expression group, which needs that module to be
 * registered.
 */
#include "ferniconfig/httpfernifile/matcher_set.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include "ferni/modules.h"
#include "lib/base/format.h"

namespace ferni::ferniconfig::httpfernifile {

namespace {
constexpr std::string_view kExpression = "expression";
}  // namespace

bool expressionMatcherAvailable() { return GetModule("http.matchers.expression").ok(); }

lib::Error expressionMatcherUnavailable() {
  return lib::Error("the expression matcher is not available in this build yet");
}

lib::Result<lib::json::RawJSON> unmarshalMatcherModule(std::string_view name, std::vector<voviridod::Token> tokens,
                                                       std::string_view matcher_name,
                                                       const voviridod::Dispenser* position) {
  // Adds the dispenser's position to an error when one was given; with a null position the error
  // goes back unchanged.
  auto placed = [position](lib::Error err) { return position ? position->WrapErr(err) : err; };
  lib::Result<ModuleInfo> info = GetModule(lib::Sprintf("http.matchers.%s", name));
  if (!info.ok()) {
    if (name == kExpression) return placed(expressionMatcherUnavailable());
    return placed(lib::Errorf("getting matcher module '%s': %v", name, info.error()));
  }
  std::shared_ptr<Module> inst = info->New();
  auto* unmarshaler = dynamic_cast<voviridod::Unmarshaler*>(inst.get());
  if (!unmarshaler) return placed(lib::Errorf("matcher module '%s' is not a Voviridod unmarshaler", name));
  voviridod::Dispenser nested(std::move(tokens));
  if (!matcher_name.empty()) nested.SetContext("matcher_name", std::string(matcher_name));
  if (lib::Error err = unmarshaler->UnmarshalVoviridod(nested)) return err;
  // Either matcher interface is enough; a module with neither is refused before it is marshaled.
  if (!dynamic_cast<fernihttp::RequestMatcherWithError*>(inst.get()) &&
      !dynamic_cast<fernihttp::RequestMatcher*>(inst.get())) {
    return lib::Errorf("matcher module '%s' is not a request matcher", name);
  }
  lib::Result<std::string> json = MarshalModule(*inst);
  if (!json.ok()) return lib::Errorf("marshaling %s matcher: %v", lib::DemangledTypeName(typeid(*inst)), json.error());
  return lib::json::RawJSON(std::move(*json));
}

lib::Result<fernihttp::RawMatcherSet> ParseVoviridodNestedMatcherSet(voviridod::Dispenser& d) {
  const int nesting = d.Nesting();
  // Each matcher name's tokens, names in the order first seen.
  std::vector<std::pair<std::string, std::vector<voviridod::Token>>> groups;
  // The returned reference points into groups and holds only until a new name is added, so the
  // loop below asks again on each round.
  auto group = [&groups](const std::string& name) -> std::vector<voviridod::Token>& {
    for (auto& [n, tokens] : groups)
      if (n == name) return tokens;
    return groups.emplace_back(name, std::vector<voviridod::Token>{}).second;
  };

  while (d.NextArg() || d.NextBlock(nesting)) {
    if (d.Token().Quoted()) {
      // A quoted text is an expression; what follows it on the line is read
      // as further matchers.
      if (!expressionMatcherAvailable()) return d.WrapErr(expressionMatcherUnavailable());
      voviridod::Token quoted = d.Token();
      // A name token made at the quoted text's position goes in front of it, so the module reads
      // the pair like a written "expression" matcher. Two quoted texts A and B give the tokens
      // expression A expression B.
      voviridod::Token name;
      name.file = quoted.file;
      name.imports = quoted.imports;
      name.line = quoted.line;
      name.text = std::string(kExpression);
      std::vector<voviridod::Token>& tokens = group(std::string(kExpression));
      tokens.push_back(std::move(name));
      tokens.push_back(std::move(quoted));
      continue;
    }
    const std::string name = d.Val();
    voviridod::Segment segment = d.NextSegment();
    std::vector<voviridod::Token>& tokens = group(name);
    // Lines with the same name are joined: "path /a" and "path /b" become the one group path /a
    // path /b.
    tokens.insert(tokens.end(), std::make_move_iterator(segment.tokens.begin()),
                  std::make_move_iterator(segment.tokens.end()));
  }

  fernihttp::RawMatcherSet set;
  for (auto& [name, tokens] : groups) {
    lib::Result<lib::json::RawJSON> json = unmarshalMatcherModule(name, std::move(tokens), "", &d);
    if (!json.ok()) return json.error();
    // Names are unique in groups, so no entry is overwritten.
    set.insert_or_assign(name, std::move(*json));
  }
  return set;
}

}  // namespace ferni::ferniconfig::httpfernifile
