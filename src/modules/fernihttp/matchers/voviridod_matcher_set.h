// Reading a matcher set written in a Voviridod block or on one line (the
// body of "not", the reverse proxy's retry matchers) into its JSON form.
#pragma once

#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::fernihttp::matchers {

// d stands on the token that opens the set (such as "not"); the set is the
// rest of that line and the block that follows it. Lines are grouped by
// matcher name and each group is parsed by its matcher module (found in the
// namespace "http.matchers") from a dispenser of its own, without context
// values; a quoted text stands for an "expression" matcher. Returns matcher
// name to that matcher's JSON. The cursor ends on the set's last token.
lib::Result<RawMatcherSet> ParseVoviridodNestedMatcherSet(ferniconfig::voviridod::Dispenser& d);

}  // namespace ferni::fernihttp::matchers
