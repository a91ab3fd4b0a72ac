// The request matcher "http.matchers.url_pattern": the request URL against a
// URL pattern (named groups, wildcards, regexp groups per URL component),
// publishing what each group captured as "http.url_pattern.<component>.<group>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/urlpattern/urlpattern.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// A pattern without "://" and without base URL matches any protocol, host
// and port. The request is matched as its cleaned path (Windows rules, dot
// segments; runs of slashes merged unless the pattern's path holds "//")
// and raw query under "http(s)://<Host>".
class MatchURLPattern final : public Module,
                              public Provisioner,
                              public RequestMatcher,
                              public RequestMatcherWithError,
                              public CELLibraryProducer,
                              public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string pattern;
  std::string base_url;
  bool ignore_case = false;

  ModuleInfo FerniModule() const override;
  // Compiles the pattern.
  lib::Error Provision(Context& ctx) override;
  // Never fails.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: url_pattern(pattern) and url_pattern(pattern, base_url), case-sensitive.
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   url_pattern <pattern> [{
  //       base_url <url>
  //       ignore_case
  //   }]
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // What the expression functions url_pattern(pattern) and
  // url_pattern(pattern, base) build: a case-sensitive matcher provisioned
  // with ctx. The expression library hooks these in.
  static lib::Result<std::unique_ptr<MatchURLPattern>> ForExpression(Context& ctx, std::string pattern,
                                                                     std::string base_url = {});

  bool mergesSlashes() const { return merge_slashes_; }

 private:
  lib::urlpattern::URLPattern compiled_;
  bool merge_slashes_ = false;
};
FERNI_JSON_FIELDS(MatchURLPattern, (pattern, "pattern", omitempty), (base_url, "base_url", omitempty),
                  (ignore_case, "ignore_case", omitempty));

}  // namespace ferni::fernihttp::matchers
