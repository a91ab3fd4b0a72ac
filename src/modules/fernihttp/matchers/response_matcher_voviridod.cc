/*
 * Reads one named response matcher, written on a single line or as a block, into the map. The name
 * is checked first, then each header or status entry adds to one local matcher.
 */
#include "modules/fernihttp/matchers/response_matcher_voviridod.h"

#include "lib/base/strconv.h"
#include "modules/fernihttp/matchers/header.h"

namespace ferni::fernihttp {

lib::Error ParseNamedResponseMatcher(ferniconfig::voviridod::Dispenser& d,
                                     std::map<std::string, ResponseMatcher>& matchers) {
  d.Next();  // the definition's name
  std::string name = d.Val();
  if (matchers.contains(name)) return d.Errf("matcher is defined more than once: %s", name);

  ResponseMatcher m;
  // Takes words from the name's own line or from a block below it, so both forms share this loop
  // body.
  for (const int nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "header") {
      // The header matcher's own form, over this line (and its block).
      ferniconfig::voviridod::Dispenser segment = d.NewFromNextSegment();
      if (lib::Error err = matchers::unmarshalHeaderRules(segment, m.headers)) return err;
    } else if (word == "status") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      // Created only once, so repeated lines add up: "status 5xx" then "status 404" gives [5,
      // 404].
      if (!m.status_code) m.status_code.emplace();
      for (std::string& arg : args) {
        // "4xx" names the class 4; "4XX" and "40xx" are no numbers.
        if (arg.size() == 3 && arg.ends_with("xx")) arg.resize(1);
        lib::Result<int64_t> code = lib::ParseInt(arg, 10, 32);
        if (!code.ok()) return d.Errf("bad status value '%s': %v", arg, code.error());
        m.status_code->push_back(static_cast<int>(*code));
      }
    } else {
      return d.Errf("unrecognized response matcher %s", word);
    }
  }
  // Stored last, so a failed definition leaves the map unchanged.
  matchers.emplace(std::move(name), std::move(m));
  return {};
}

}  // namespace ferni::fernihttp
