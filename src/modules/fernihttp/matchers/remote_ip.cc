/*
 * Matches a request by its peer address, leaving the range parsing and comparison to core_. Ranges
 * arrive from JSON, config text or an expression, and Provision hands them to core_ before
 * requests are matched. Both the expression and the config text refuse the word "forwarded" with
 * the same message.
 */
#include "modules/fernihttp/matchers/remote_ip.h"

#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

namespace {
constexpr std::string_view kForwardedRefused =
    "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead";
}  // namespace

FERNI_REGISTER_MODULE(MatchRemoteIP);

ModuleInfo MatchRemoteIP::FerniModule() const { return MakeModuleInfo<MatchRemoteIP>("http.matchers.remote_ip"); }

lib::Error MatchRemoteIP::Provision(Context& ctx) { return core_.Provision(ctx, *this, ranges); }

lib::Result<bool> MatchRemoteIP::MatchWithError(lib::http::Request& r) {
  // Checked before the address, so an early request gets the error even when its peer lies outside
  // the ranges.
  if (tlsHandshakeIncomplete(r)) return tooEarlyError();
  return core_.Match(r.remote_addr);
}

bool MatchRemoteIP::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  if (!m.ok()) {
    // The bool result cannot tell a failure from a plain no-match, so the error is kept in the
    // request's variables.
    SetVar(r, "matchers.error", PlaceholderValue(m.error()));
    return false;
  }
  return *m;
}

lib::Result<lib::cel::Library> MatchRemoteIP::CELLibrary(Context& ctx) {
  return CELMatcherImpl("remote_ip", "remote_ip_match_request_list", {lib::cel::Type::List(lib::cel::Type::String())},
                        MakeCELMatcherFactory<MatchRemoteIP>(
                            [](MatchRemoteIP& m, const lib::cel::Value& data) -> lib::Error {
                              lib::Result<std::vector<std::string>> ranges = CELValueToStrList(data);
                              if (!ranges.ok()) return ranges.error();
                              // The whole list is checked before it is moved into the matcher, so
                              // a refused list leaves m.ranges as it was.
                              for (const std::string& r : *ranges) {
                                if (r == "forwarded") return lib::Error(std::string(kForwardedRefused));
                              }
                              m.ranges = std::move(*ranges);
                              return {};
                            },
                            ctx));
}

lib::Error MatchRemoteIP::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  return unmarshalIPRanges(d, "remote_ip", ranges, "forwarded", kForwardedRefused);
}

}  // namespace ferni::fernihttp::matchers
