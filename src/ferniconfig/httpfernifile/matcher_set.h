// Matcher sets written in a Voviridod: each matcher line is read by the
// matcher module of its name ("http.matchers.<name>"), found through the
// module registry, and the set is kept as each matcher's JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/token.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::ferniconfig::httpfernifile {

// d stands on the token that opens the set (such as "not"); the set is the
// rest of that line and the block that follows it. Lines are grouped by
// matcher name and each group is parsed by its matcher module from a
// dispenser of its own, without context values; a quoted text stands for an
// "expression" matcher. Returns matcher name to that matcher's JSON. The
// cursor ends on the set's last token.
lib::Result<fernihttp::RawMatcherSet> ParseVoviridodNestedMatcherSet(voviridod::Dispenser& d);

// One matcher read by the module "http.matchers.<name>" from tokens (the
// lines of that matcher, one after the other). matcher_name, when not
// empty, is the dispenser's context value "matcher_name". When position is
// given, the registry's errors name its current token's place; the module's
// own errors are returned unchanged.
lib::Result<lib::json::RawJSON> unmarshalMatcherModule(std::string_view name, std::vector<voviridod::Token> tokens,
                                                       std::string_view matcher_name,
                                                       const voviridod::Dispenser* position);

// Expression matchers come with their own module; until one is registered,
// forms that need it fail with this error.
bool expressionMatcherAvailable();
lib::Error expressionMatcherUnavailable();

}  // namespace ferni::ferniconfig::httpfernifile
