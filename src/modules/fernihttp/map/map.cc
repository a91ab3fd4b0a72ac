/*
 * Answers placeholder lookups from a table of mappings. Provision strips the braces from the
 * destinations and compiles the expressions, Validate checks the table's shape, and ServeHTTP
 * hands the request's replacer a callback to Lookup. Lookup expands the source, takes the first
 * mapping that matches and sets the wanted destination, and falls back to the defaults. Since
 * expanding a source, output or default can lead back into Lookup, a per-thread list of running
 * lookups breaks cycles.
 */
#include "modules/fernihttp/map/map.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/named_matchers.h"
#include "lib/json/encode.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::map {
namespace {

// The destinations whose lookups are running on this thread: a source or
// output that reaches one of them again (directly or through other maps)
// would otherwise recurse until the stack runs out.
thread_local std::vector<std::pair<const Handler*, size_t>> active_lookups;

// Marks one destination as running for the length of a scope. Lookups nest strictly, so popping
// the last entry removes this guard's own; a copy would pop a second time, which is why copying is
// disabled.
class ActiveGuard {
 public:
  ActiveGuard(const Handler* h, size_t index) { active_lookups.emplace_back(h, index); }
  ~ActiveGuard() { active_lookups.pop_back(); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
};

// The handler and the index are compared together, so one destination may read another of the same
// handler, and equal indexes in different maps do not clash.
bool lookupActive(const Handler* h, size_t index) {
  return std::find(active_lookups.begin(), active_lookups.end(), std::pair(h, index)) != active_lookups.end();
}

// An output as text: numbers in decimal, booleans as true or false.
std::string outputText(const lib::json::Value& v) {
  switch (v.kind()) {
    case lib::json::Kind::kNull:
      return {};
    case lib::json::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case lib::json::Kind::kNumber:
      // Whole numbers that fit 64 bits are written out in decimal; other numbers keep the text
      // they were written with.
      if (std::optional<int64_t> i = v.number().toInt64()) return std::to_string(*i);
      return std::string(v.number().text());
    case lib::json::Kind::kString:
      return v.string();
    case lib::json::Kind::kArray:
    case lib::json::Kind::kObject:
      break;
  }
  std::string out;
  (void)lib::json::AppendValue(out, v);
  return out;
}

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseVoviridod(ferniconfig::httpfernifile::Helper& h) {
  auto handler = std::make_shared<Handler>();
  if (Error err = handler->UnmarshalVoviridod(h)) return err;
  return std::shared_ptr<fernihttp::MiddlewareHandler>(std::move(handler));
}

}  // namespace

FERNI_REGISTER_MODULE(Handler);
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("map", parseVoviridod));

ModuleInfo Handler::FerniModule() const { return MakeModuleInfo<Handler>("http.handlers.map"); }

lib::Error Handler::Provision(Context&) {
  for (size_t i = 0; i < destinations.size(); ++i) {
    std::string& dest = destinations[i];
    auto count = [&](char c) { return std::count(dest.begin(), dest.end(), c); };
    // The length check refuses "{}", and the brace counts refuse "{a}{b}", which passes the checks
    // on its first and last characters.
    if (dest.size() < 3 || dest.front() != '{' || dest.back() != '}' || count('{') != 1 || count('}') != 1)
      return lib::Errorf("destination %d must be a placeholder and only a placeholder, but got '%s'", i, dest);
    // Lookup receives names without braces, so "{a}" is stored as "a". This changes the configured
    // list in place, and a second Provision on the same handler would refuse the bare names.
    dest = dest.substr(1, dest.size() - 2);
  }
  for (size_t i = 0; i < mappings.size(); ++i) {
    Mapping& m = mappings[i];
    // Without an expression, m.re stays as constructed, and Lookup uses m.re.valid() to choose
    // between expression and exact comparison.
    if (m.input_regexp.empty()) continue;
    lib::Result<lib::regex::Regex> re = lib::regex::Regex::Compile(m.input_regexp);
    if (!re) return lib::Errorf("compiling regexp for mapping %d: %v", i, re.error());
    m.re = std::move(*re);
  }
  return {};
}

lib::Error Handler::Validate() {
  // Defaults are matched to destinations by position, so there must be none at all or one for
  // each.
  if (!defaults.empty() && defaults.size() != destinations.size())
    return lib::Errorf("%d destinations != %d defaults", destinations.size(), defaults.size());
  std::map<std::string, size_t, std::less<>> seen_regexps;
  std::map<std::string, size_t, std::less<>> seen_inputs;
  for (size_t i = 0; i < mappings.size(); ++i) {
    const Mapping& m = mappings[i];
    if (!m.input.empty() && !m.input_regexp.empty())
      return lib::Errorf("mapping %d has both input and input_regexp fields specified, which is confusing", i);
    const bool is_re = !m.input_regexp.empty();
    const std::string& key = is_re ? m.input_regexp : m.input;
    // Expressions and exact inputs are tracked apart, so the text "x" may appear once as each. A
    // mapping with neither counts as an exact match on empty input.
    auto& seen = is_re ? seen_regexps : seen_inputs;
    if (auto it = seen.find(key); it != seen.end())
      return lib::Errorf("mapping %d has a duplicate input '%s' previously used with mapping %d", i, key, it->second);
    seen.emplace(key, i);
    if (m.outputs.size() != destinations.size())
      return lib::Errorf("mapping %d has %d outputs but there are %d destinations defined", i, m.outputs.size(),
                         destinations.size());
  }
  return {};
}

lib::async::Task<lib::Error> Handler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                fernihttp::Handler& next) {
  if (Replacer* repl = GetReplacer(r)) {
    // The callback keeps plain pointers to this handler and the replacer, so both must be alive
    // whenever it is called.
    repl->Map([this, repl](std::string_view name) { return Lookup(*repl, name); });
  }
  co_return co_await next.ServeHTTP(w, r);
}

std::optional<PlaceholderValue> Handler::Lookup(const Replacer& repl, std::string_view name) const {
  size_t index = 0;
  while (index < destinations.size() && destinations[index] != name) ++index;
  // nullopt means the name is not ours, while the empty PlaceholderValue returned further down
  // means a known destination without a value.
  if (index == destinations.size()) return std::nullopt;
  // Inside its own lookup a destination has no value.
  if (lookupActive(this, index)) return PlaceholderValue();
  ActiveGuard guard(this, index);

  const std::string input = repl.ReplaceAll(source, "");
  for (const Mapping& m : mappings) {
    // A null output passes on to later mappings, which may still set this destination. An empty
    // string is not null: it matches as usual and gives an empty value.
    if (index >= m.outputs.size() || m.outputs[index].isNull()) continue;
    const std::string output = outputText(m.outputs[index]);
    if (m.re.valid()) {
      std::vector<ptrdiff_t> match = m.re.FindStringSubmatchIndex(input);
      if (match.empty()) continue;
      std::string result;
      // Groups are filled in from the match, so "u-$1" on "/user/bob" gives "u-bob". The result is
      // not passed through the replacer, unlike exact outputs and defaults, so placeholders in it
      // stay as text.
      m.re.Expand(result, output, input, match);
      return PlaceholderValue(std::move(result));
    }
    if (input == m.input) return PlaceholderValue(repl.ReplaceAll(output, ""));
  }
  if (index < defaults.size()) return PlaceholderValue(repl.ReplaceAll(defaults[index], ""));
  return PlaceholderValue();
}

lib::Error Handler::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  if (!d.NextArg()) return d.ArgErr();
  source = d.Val();
  destinations = d.RemainingArgs();
  if (destinations.empty()) return d.Err("missing destination argument(s)");
  for (const std::string& dest : destinations) {
    // A destination such as {http.request.host} is what the shorthand {host} expands to, so the
    // error names the shorthand the user is likely to have typed.
    std::string shorthand = ferniconfig::httpfernifile::WasReplacedPlaceholderShorthand(dest);
    if (!shorthand.empty()) return d.Errf("destination %s conflicts with a Voviridod placeholder shorthand", shorthand);
  }
  while (d.NextBlock(0)) {
    if (d.Val() == "default") {
      if (!defaults.empty()) return d.Err("defaults already defined");
      defaults = d.RemainingArgs();
      // Missing defaults become empty strings, while surplus ones are kept here and refused by
      // Validate. Even a bare "default" line fills the list, so a second one is reported.
      if (defaults.size() < destinations.size()) defaults.resize(destinations.size());
      continue;
    }
    Mapping m;
    const std::string in = d.Val();
    if (in.size() > 0 && in[0] == '~') {
      m.input_regexp = in.substr(1);
    } else {
      m.input = in;
    }
    while (d.NextArg()) {
      if (m.outputs.size() >= destinations.size()) return d.Err("too many outputs");
      // A "-" holds the position with a null, so that the outputs after it still line up with
      // their destinations.
      if (d.Val() == "-") {
        m.outputs.emplace_back();
      } else {
        // Quoting decides the type: a bare 42 becomes a number and "42" in quotes a string.
        m.outputs.push_back(ferniconfig::voviridod::ScalarJSON(d.ScalarVal()));
      }
    }
    // Destinations without an output on this line get null, which gives Validate the equal counts
    // it asks for.
    m.outputs.resize(destinations.size());
    mappings.push_back(std::move(m));
  }
  return {};
}

}  // namespace ferni::fernihttp::map
