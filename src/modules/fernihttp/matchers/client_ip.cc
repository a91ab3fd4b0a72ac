/*
 * Matches a request when its client address lies in one of the configured ranges. The address is
 * read from the request variable client_ip, not from the connection, so that variable has to be
 * set beforehand. Provision hands the ranges to core_, which does the comparing in MatchWithError.
 */
#include "modules/fernihttp/matchers/client_ip.h"

#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchClientIP);

ModuleInfo MatchClientIP::FerniModule() const { return MakeModuleInfo<MatchClientIP>("http.matchers.client_ip"); }

lib::Error MatchClientIP::Provision(Context& ctx) { return core_.Provision(ctx, *this, ranges); }

lib::Result<bool> MatchClientIP::MatchWithError(lib::http::Request& r) {
  // An unfinished handshake gives an error, not a plain no.
  if (tlsHandshakeIncomplete(r)) return tooEarlyError();
  const PlaceholderValue* ip = GetVar(r, "client_ip");
  // Absent or not text: taken as empty text, which is no address.
  const bool text = ip && ip->kind() == PlaceholderValue::Kind::kString;
  return core_.Match(text ? ip->text() : std::string_view());
}

bool MatchClientIP::Match(lib::http::Request& r) {
  // A bool cannot carry the error, so it is left in a request variable and the request counts as
  // not matching.
  lib::Result<bool> m = MatchWithError(r);
  if (!m.ok()) {
    SetVar(r, "matchers.error", PlaceholderValue(m.error()));
    return false;
  }
  return *m;
}

lib::Result<lib::cel::Library> MatchClientIP::CELLibrary(Context& ctx) {
  return CELMatcherImpl("client_ip", "client_ip_match_request_list", {lib::cel::Type::List(lib::cel::Type::String())},
                        MakeCELMatcherFactory<MatchClientIP>(
                            [](MatchClientIP& m, const lib::cel::Value& data) -> lib::Error {
                              lib::Result<std::vector<std::string>> ranges = CELValueToStrList(data);
                              if (!ranges.ok()) return ranges.error();
                              // Only stores the texts; handing them to core_ is left to Provision.
                              m.ranges = std::move(*ranges);
                              return {};
                            },
                            ctx));
}

lib::Error MatchClientIP::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  return unmarshalIPRanges(d, "client_ip", ranges);
}

}  // namespace ferni::fernihttp::matchers
