#include "modules/fernihttp/matchers/remote_ip.h"

#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchRemoteIP);

ModuleInfo MatchRemoteIP::FerniModule() const { return MakeModuleInfo<MatchRemoteIP>("http.matchers.remote_ip"); }

lib::Error MatchRemoteIP::Provision(Context& ctx) { return core_.Provision(ctx, *this, ranges); }

lib::Result<bool> MatchRemoteIP::MatchWithError(lib::http::Request& r) {
  if (tlsHandshakeIncomplete(r)) return tooEarlyError();
  return core_.Match(r.remote_addr);
}

bool MatchRemoteIP::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  if (!m.ok()) {
    SetVar(r, "matchers.error", PlaceholderValue(m.error()));
    return false;
  }
  return *m;
}

lib::Error MatchRemoteIP::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  return unmarshalIPRanges(d, "remote_ip", ranges, "forwarded",
                           "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead");
}

}  // namespace ferni::fernihttp::matchers
