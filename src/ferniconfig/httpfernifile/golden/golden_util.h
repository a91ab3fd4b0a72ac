// Running the directives of one site block the way the adapter does, and
// printing what they produce, for golden tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/named_matchers.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "ferniconfig/voviridod/parser.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile::golden {

template <class T>
std::string jsonOf(const T& v) {
  Result<std::string> out = lib::json::Marshal(v);
  return out ? *out : "!" + out.error().message();
}

// The matcher definitions of the segments of text inside a site block, or
// "error: " and the error.
inline std::string matcherDefinitions(std::string_view text) {
  voviridod::ParseResult parsed = voviridod::Parse("Voviridod", "example.com {\n" + std::string(text) + "\n}\n");
  if (parsed.error) return "error: " + parsed.error.message();
  MatcherDefinitions defs;
  for (const voviridod::Segment& segment : parsed.blocks.at(0).segments) {
    voviridod::Dispenser d(segment.tokens);
    if (Error err = parseMatcherDefinitions(d, defs)) return "error: " + err.message();
  }
  return jsonOf(defs);
}

// One line per value: its class, then its value (JSON where it has one).
inline std::string render(const ConfigValue& v) {
  std::string out = v.Class + " ";
  if (const auto* r = std::any_cast<fernihttp::Route>(&v.Value)) return out + jsonOf(*r);
  if (const auto* s = std::any_cast<Subroute>(&v.Value)) return out + jsonOf(*s);
  if (const auto* p = std::any_cast<std::shared_ptr<Subroute>>(&v.Value)) return out + jsonOf(**p);
  if (const auto* b = std::any_cast<addressesWithProtocols>(&v.Value)) {
    return out + lib::Sprintf("addresses=%v protocols=%v", b->addresses, b->protocols);
  }
  return out + lib::DemangledTypeName(v.Value.type());
}

// What the directives of one site block left.
struct SiteResult {
  std::vector<ConfigValue> values;
  StateMap state;
  std::vector<Warning> warnings;
  std::string error;  // "parsing fernifile tokens for ..." when one failed
};

// Runs the directives of `body`, the block of one site, as the adapter
// does: matcher definitions first, then each directive in order.
inline SiteResult siteValues(std::string_view body, const Options& options = {}) {
  SiteResult out;
  const std::string text = "example.com {\n" + std::string(body) + "\n}\n";
  voviridod::ParseResult parsed = voviridod::Parse("Voviridod", text);
  if (parsed.error) {
    out.error = parsed.error.message();
    return out;
  }
  const voviridod::ServerBlock& block = parsed.blocks.at(0);
  Counter counter;
  MatcherDefinitions defs;
  for (const voviridod::Segment& segment : block.segments) {
    if (!segment.Directive().starts_with('@')) continue;
    voviridod::Dispenser d(segment.tokens);
    if (Error err = parseMatcherDefinitions(d, defs)) {
      out.error = err.message();
      return out;
    }
  }
  for (const voviridod::Segment& segment : block.segments) {
    const std::string dir = segment.Directive();
    if (dir.starts_with('@')) continue;
    const UnmarshalFunc* parse = GetDirective(dir);
    if (!parse) {
      out.error = "unrecognized directive: " + dir;
      return out;
    }
    Helper h(voviridod::Dispenser(segment.tokens), &out.warnings, &defs, &out.state, &options, &block, &counter);
    h.ShareBlockState(&out.state);
    Result<std::vector<ConfigValue>> values = (*parse)(h);
    if (!values) {
      out.error = lib::Sprintf("parsing fernifile tokens for '%s': %v", dir, values.error());
      return out;
    }
    for (ConfigValue& v : *values) {
      v.directive = normalizeDirectiveName(dir);
      out.values.push_back(std::move(v));
    }
  }
  return out;
}

// The values of the directives of `body`, one line each, then the state
// they left ("root=...", "invoked=[...]") and the warnings; or "error: " and
// the error.
inline std::string runSite(std::string_view body, const Options& options = {}) {
  SiteResult site = siteValues(body, options);
  if (!site.error.empty()) return "error: " + site.error;
  std::vector<std::string> lines;
  for (const ConfigValue& v : site.values) lines.push_back(render(v));
  if (auto it = site.state.find("root"); it != site.state.end()) {
    lines.push_back("root=" + std::any_cast<std::string>(it->second));
  }
  if (auto it = site.state.find(kNamedRouteState); it != site.state.end()) {
    const auto& names = std::any_cast<const NamedRouteSet&>(it->second);
    lines.push_back(lib::Sprintf("invoked=%v", std::vector<std::string>(names.begin(), names.end())));
  }
  for (const Warning& w : site.warnings) lines.push_back("warning: " + w.String());
  return lib::Join(lines, "\n");
}

}  // namespace ferni::ferniconfig::httpfernifile::golden
