#include "modules/fernihttp/matchers/path_regexp.h"

#include <string>

#include "lib/http/request.h"
#include "modules/fernihttp/matchers/path_normalize.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchPathRE);

ModuleInfo MatchPathRE::FerniModule() const { return MakeModuleInfo<MatchPathRE>("http.matchers.path_regexp"); }

lib::Error MatchPathRE::Provision(Context&) { return MatchRegexp::Provision(); }

lib::Error MatchPathRE::Validate() { return MatchRegexp::Validate(); }

lib::Result<bool> MatchPathRE::MatchWithError(lib::http::Request& r) {
  // Buffers reused by every match on this thread.
  thread_local std::string normalized, cleaned, scratch;
  normalizeWindowsPathInto(r.url.path, normalized);
  const std::string_view input = cleanPathInto(normalized, true, cleaned, scratch);
  if (Replacer* repl = GetReplacer(r)) return MatchRegexp::Match(input, *repl);
  // A request without state has nowhere to keep captures.
  Replacer discard(kEmptyReplacer);
  return MatchRegexp::Match(input, discard);
}

bool MatchPathRE::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Error MatchPathRE::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  return MatchRegexp::UnmarshalVoviridod(d);
}

}  // namespace ferni::fernihttp::matchers
