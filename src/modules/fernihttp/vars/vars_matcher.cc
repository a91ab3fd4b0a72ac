/*
 * Decides whether a request matches by turning each configured key into text and comparing that
 * text with listed values or a regular expression. The maps are filled from JSON, config tokens or
 * the arguments of an expression function, and matching only reads them. Both matchers go through
 * valueText, so a missing variable counts as empty text and a body over its limit ends the match
 * with an error. Regular expressions have to be provisioned before the first match.
 */
#include "modules/fernihttp/vars/vars_matcher.h"

#include <algorithm>

#include "lib/json/record.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/request_body_limit.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::vars {
namespace {

// "{name}" with no other opening brace names a placeholder.
bool isPlaceholderKey(std::string_view key) {
  // Closing braces are not counted, so "{a}}" is a placeholder key, while "{a}{b}" has two opening
  // braces and names a variable.
  return key.size() >= 2 && key.front() == '{' && key.back() == '}' && std::count(key.begin(), key.end(), '{') == 1;
}

std::string_view trimBraces(std::string_view key) {
  while (!key.empty() && (key.front() == '{' || key.front() == '}')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '{' || key.back() == '}')) key.remove_suffix(1);
  return key;
}

// A value's text into out. A request body that ran past its size limit has
// no text to compare: the request fails with 413 instead.
lib::Error appendText(const PlaceholderValue& v, std::string& out) {
  // Any other error value falls through and is compared by its message, so a variable holding the
  // error "broken" matches the listed value "broken".
  if (v.kind() == PlaceholderValue::Kind::kError && AsRequestBodyLimitError(v.error()))
    return StatusError(413, v.error());
  AppendToString(out, v);
  return {};
}

// The text of a key's value for this request into out: empty when the
// variable is absent or the placeholder unknown.
lib::Error valueText(const lib::http::Request& r, std::string_view key, const Replacer* repl, std::string& out) {
  // Callers reuse one buffer for all their keys and appendText only appends, so without this the
  // text of an earlier key would stay in front of the next.
  out.clear();
  if (isPlaceholderKey(key)) {
    if (!repl) return {};
    std::optional<PlaceholderValue> v = repl->Get(trimBraces(key));
    return v ? appendText(*v, out) : lib::Error{};
  }
  // The key is looked up whole, braces included: "{a}{b}" is the variable of exactly that name.
  const PlaceholderValue* v = GetVar(r, key);
  return v ? appendText(*v, out) : lib::Error{};
}

template <class Map>
void marshalMap(std::string& out, const Map& m) {
  lib::Result<std::string> text = lib::json::Marshal(m);
  out += text.ok() ? *text : std::string("{}");
}

}  // namespace

FERNI_REGISTER_MODULE(VarsMatcher);
FERNI_REGISTER_MODULE(MatchVarsRE);

// ---- vars ----

lib::Error VarsMatcher::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, vars); }
void VarsMatcher::MarshalJSON(std::string& out) const { marshalMap(out, vars); }

ModuleInfo VarsMatcher::FerniModule() const { return MakeModuleInfo<VarsMatcher>("http.matchers.vars"); }

// Keys are tried in map order and the first equal text ends the search. An error on one key is
// returned at once, even if a later key would have matched.
lib::Result<bool> VarsMatcher::MatchWithError(lib::http::Request& r) {
  if (vars.empty()) return true;
  const Replacer* repl = GetReplacer(r);
  std::string have, scratch;
  for (const auto& [key, values] : vars) {
    if (lib::Error err = valueText(r, key, repl, have)) return err;
    for (const std::string& v : values) {
      // Unknown placeholders in a listed value become empty text, so "{no.such}" equals an absent
      // variable. The expansion has its own buffer because have is still needed for the values
      // that follow.
      const std::string_view want = repl ? repl->ReplaceAll(v, "", scratch) : std::string_view(v);
      if (want == have) return true;
    }
  }
  return false;
}

bool VarsMatcher::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

// Listed values count as well as keys, because MatchWithError expands them for each request.
bool VarsMatcher::UsesRequestBody() const {
  for (const auto& [key, values] : vars) {
    if (MentionsRequestBody(key)) return true;
    for (const std::string& v : values)
      if (MentionsRequestBody(v)) return true;
  }
  return false;
}

lib::Result<lib::cel::Library> VarsMatcher::CELLibrary(Context&) {
  using lib::cel::Type;
  return matchers::CELMatcherImpl("vars", "vars_matcher_request_map", {Type::Map(Type::String(), Type::Dyn())},
                                  matchers::MakeCELMatcherFactory<VarsMatcher>(
                                      [](VarsMatcher& m, const lib::cel::Value& data) -> lib::Error {
                                        auto vars = matchers::CELValueToMapStrList(data);
                                        if (!vars.ok()) return vars.error();
                                        m.vars = std::move(*vars);
                                        return {};
                                      },
                                      std::nullopt));
}

lib::Error VarsMatcher::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    std::string key;
    if (!d.Args(&key)) return d.Err("malformed vars matcher: expected field name");
    std::vector<std::string> values = d.RemainingArgs();
    if (values.empty()) return d.Err("malformed vars matcher: expected at least one value to match against");
    // A repeated key adds to its list: "vars a 1 2" and then "vars a 4" leave a with 1, 2 and 4.
    std::vector<std::string>& list = vars[key];
    list.insert(list.end(), values.begin(), values.end());
    if (d.NextBlock(0)) return d.Err("malformed vars matcher: blocks are not supported");
  }
  return {};
}

// ---- vars_regexp ----

lib::Error MatchVarsRE::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, vars); }
void MatchVarsRE::MarshalJSON(std::string& out) const { marshalMap(out, vars); }

ModuleInfo MatchVarsRE::FerniModule() const { return MakeModuleInfo<MatchVarsRE>("http.matchers.vars_regexp"); }

lib::Error MatchVarsRE::Provision(Context&) {
  for (auto& [key, re] : vars)
    if (lib::Error err = re.Provision()) return err;
  return {};
}

lib::Error MatchVarsRE::Validate() {
  for (const auto& [key, re] : vars)
    if (lib::Error err = re.Validate()) return err;
  return {};
}

lib::Result<bool> MatchVarsRE::MatchWithError(lib::http::Request& r) {
  Replacer* repl = GetReplacer(r);
  // Without a replacer there is nowhere to publish captures, so even a plain variable key cannot
  // match.
  if (!repl) return false;
  std::string have;
  for (const auto& [key, re] : vars) {
    if (lib::Error err = valueText(r, key, repl, have)) return err;
    // Stops at the first match in map order, so the keys after it publish no captures.
    if (re.Match(have, *repl)) return true;
  }
  return false;
}

bool MatchVarsRE::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

bool MatchVarsRE::UsesRequestBody() const {
  for (const auto& [key, re] : vars)
    if (MentionsRequestBody(key)) return true;
  return false;
}

lib::Result<lib::cel::Library> MatchVarsRE::CELLibrary(Context& ctx) {
  using lib::cel::Type;
  const std::string matcher_name = matchers::MatcherNameOf(ctx);
  // args: [name,] key, pattern
  auto fill = [matcher_name](size_t want) {
    // Handles the arguments of the form that takes want of them; the matcher name is captured by
    // value, so it outlives this call.
    return [matcher_name, want](MatchVarsRE& m, const lib::cel::Value& data) -> lib::Error {
      lib::Result<std::vector<std::string>> args = matchers::CELValueToStrList(data);
      if (!args.ok()) return args.error();
      if (args->size() != want) return lib::Errorf("vars_regexp expects %d arguments", want);
      MatchRegexp re;
      // With two arguments the first is the key, not a name; an empty name in the longer form also
      // falls back to the matcher's name.
      re.name = want == 3 && !(*args)[0].empty() ? (*args)[0] : matcher_name;
      re.pattern = args->back();
      // The key sits just before the pattern: index 0 of two arguments, index 1 of three.
      m.vars.insert_or_assign((*args)[want - 2], std::move(re));
      return {};
    };
  };
  lib::Result<lib::cel::Library> key_pattern = matchers::CELMatcherImpl(
      "vars_regexp", "vars_regexp_request_string_string", {Type::String(), Type::String()},
      matchers::MakeCELMatcherFactory<MatchVarsRE>(fill(2), ctx));
  if (!key_pattern.ok()) return key_pattern.error();
  lib::Result<lib::cel::Library> named = matchers::CELMatcherImpl(
      "vars_regexp", "vars_regexp_request_string_string_string", {Type::String(), Type::String(), Type::String()},
      matchers::MakeCELMatcherFactory<MatchVarsRE>(fill(3), ctx));
  if (!named.ok()) return named.error();
  return matchers::JoinCELLibraries(std::move(*key_pattern), std::move(*named));
}

lib::Error MatchVarsRE::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    MatchRegexp re;
    std::string key;
    switch (args.size()) {
      case 2:
        key = args[0];
        re.pattern = args[1];
        break;
      case 3:
        re.name = args[0];
        key = args[1];
        re.pattern = args[2];
        break;
      default:
        return d.ArgErr();
    }
    if (re.name.empty()) re.name = d.GetContextString("matcher_name");
    // A repeated key replaces the earlier expression, unlike vars, which collects values: after ^a
    // and then ^b for k, only ^b is left.
    vars.insert_or_assign(std::move(key), std::move(re));
    if (d.NextBlock(0)) return d.Err("malformed vars_regexp matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::vars
