// The request matcher "http.matchers.path": glob-like path patterns matched
// case-insensitively against the cleaned request path, with prefix ("/a*"),
// suffix ("*.php"), substring ("*/x/*") and exact forms; a pattern holding
// "%" compares those places in escaped form ("/a%2fb" wants an encoded
// slash).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// Matches when any pattern matches; no patterns match nothing. Its JSON form
// is the list of patterns.
class MatchPath final : public Module,
                        public Provisioner,
                        public RequestMatcher,
                        public RequestMatcherWithError,
                        public CELLibraryProducer,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::vector<std::string> patterns;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return patterns.empty(); }

  ModuleInfo FerniModule() const override;
  // Lower-cases the patterns (those with placeholders are lower-cased per
  // request, after replacement); a "*" after the first pattern takes the
  // first place, as it matches every request.
  lib::Error Provision(Context& ctx) override;
  // Never fails.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: path(patterns...).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   path <patterns...>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // What a pattern asks of the path, worked out once per pattern text.
  struct Shape {
    enum Kind : unsigned char { kGlob, kContains, kSuffix, kPrefix };
    bool placeholder = false;  // holds "{": replaced per request
    bool merge = true;         // no "//": runs of slashes merge
    bool escaped = false;      // holds "%": compared in escaped form
    Kind kind = kGlob;
  };
  static Shape ShapeOf(std::string_view pattern);

 private:
  std::vector<Shape> shapes_;  // one per pattern, from Provision
};

// Whether the escaped, cleaned path matches a lower-cased pattern holding
// "%": escapes of the pattern ("%2f") compare against escapes of the path,
// other pattern characters against decoded path characters, and "%*" spans
// stay escaped.
bool matchPatternWithEscapeSequence(std::string_view escaped_path, std::string_view pattern);

// Glob match of a whole name: "*" any run without "/", "?" one character but
// "/", "[...]" a class ("^" negates, "a-z" ranges), "\" quotes. A malformed
// pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace ferni::fernihttp::matchers
