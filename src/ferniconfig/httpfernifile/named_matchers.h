// Named matchers (@name lines and blocks of a site), the host and path
// matcher sets that a site's addresses imply, and the shorthand placeholders
// ({host}, {header.X}, ...) rewritten into the full request placeholders.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/token.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"
#include "lib/regex/regex.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::ferniconfig::httpfernifile {

// Adds the definition that d's segment holds (its first token is the name,
// with its "@") to defs. Each matcher line is read by the module
// "http.matchers.<name>"; lines of one matcher name go to it together. A
// quoted text right after the name is an expression.
Error parseMatcherDefinitions(voviridod::Dispenser& d, MatcherDefinitions& defs);

// Host and path of one site address, as its matcher sets read them.
struct SiteHostPath {
  std::string host;
  std::string path;
};

// The matcher sets that a site's addresses imply: one per distinct path
// (none for no path), each with the hosts of its addresses; an address
// without host makes the site match every host. keys (the address tokens)
// only name the block in errors.
Result<fernihttp::RawMatcherSets> compileEncodedMatcherSets(std::span<const SiteHostPath> addresses,
                                                            const std::vector<voviridod::Token>& keys);
// The same for a site block with its parsed addresses (parsedKeys, each with
// Host and Path) and its block's keys.
template <class SiteBlock>
Result<fernihttp::RawMatcherSets> compileEncodedMatcherSets(const SiteBlock& sb) {
  std::vector<SiteHostPath> addresses;
  addresses.reserve(sb.parsedKeys.size());
  for (const auto& a : sb.parsedKeys) addresses.push_back(SiteHostPath{a.Host, a.Path});
  return compileEncodedMatcherSets(addresses, sb.block.keys);
}

// Each matcher's JSON under its name.
struct HostPathMatchers {
  std::vector<std::string> host;  // MatchHost, when not empty
  std::vector<std::string> path;  // MatchPath, when not empty
};
Result<fernihttp::RawMatcherSet> encodeMatcherSet(const HostPathMatchers& set);

// Rewrites shorthand placeholders in tokens. Made once per adaptation;
// read-only afterwards.
class ShorthandReplacer {
 public:
  struct ComplexShorthandReplacer {
    lib::regex::Regex search;
    std::string replace;  // $1: the captured name
    std::string prefix;   // literal start of every match: texts without it are skipped
  };

  // Rewrites the text of every token, quoted ones included.
  void ApplyToSegment(std::vector<voviridod::Token>* segment) const;
  void ApplyToSegment(voviridod::Segment* segment) const { ApplyToSegment(segment ? &segment->tokens : nullptr); }
  std::string Replace(std::string_view text) const;

 private:
  friend ShorthandReplacer NewShorthandReplacer();
  std::map<std::string, std::string, std::less<>> simple_;
  std::vector<ComplexShorthandReplacer> complex_;
};
ShorthandReplacer NewShorthandReplacer();

// The shorthand ("{host}") whose placeholder the token is, with or without
// braces; empty when none.
std::string WasReplacedPlaceholderShorthand(std::string_view token);

}  // namespace ferni::ferniconfig::httpfernifile
