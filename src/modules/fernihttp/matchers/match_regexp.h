// A regular expression that request matchers run against a text they pick
// from the request; on a match the capture groups become placeholders of the
// request ("http.regexp.1", "http.regexp.<name>.1", "http.regexp.<group>").
#pragma once

#include <string>
#include <string_view>

#include "ferni/replacer.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "lib/json/record.h"
#include "lib/regex/regex.h"

namespace ferni::fernihttp::matchers {

class MatchRegexp {
 public:
  // Captures are also published under this name; optional.
  std::string name;
  std::string pattern;

  // Compiles the pattern: "compiling matcher regexp %s: %v".
  lib::Error Provision();
  // A name must hold at least one word character (letter, digit, "_").
  lib::Error Validate() const;
  // Whether the expression matches input anywhere; a match publishes the
  // groups in repl, overwriting earlier ones.
  bool Match(std::string_view input, Replacer& repl) const;
  //   path_regexp [<name>] <pattern>
  // once per matcher set; the name defaults to the named matcher's.
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d);

 private:
  lib::regex::Regex compiled_;
};
FERNI_JSON_FIELDS(MatchRegexp, (name, "name", omitempty), (pattern, "pattern"));

}  // namespace ferni::fernihttp::matchers
