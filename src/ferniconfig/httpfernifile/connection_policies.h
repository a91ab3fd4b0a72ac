// The TLS connection policies of an HTTP server as the adapter assembles
// them: copies of a tls directive's policies, the SNI names a policy
// matches, the check that one server does not mix HTTP and HTTPS sites, and
// the consolidation of a server's policies into their final list.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "modules/fernihttp/server.h"
#include "modules/fernitls/connpolicy.h"

namespace ferni::ferniconfig::httpfernifile {

// A copy through the policy's JSON form, sharing nothing with it.
Result<std::shared_ptr<fernitls::ConnectionPolicy>> cloneConnectionPolicy(const fernitls::ConnectionPolicy& policy);

// The names of the policy's "sni" matcher; nothing when it has none, or
// with a warning ("decoding sni matcher %swhile checking wildcard coverage:
// %v", context ending in a blank when not empty) when they do not decode.
std::optional<std::vector<std::string>> sniNames(const fernitls::ConnectionPolicy& policy, std::string_view context,
                                                 std::vector<Warning>* warnings);

// What the scheme check reads of one site address.
struct SchemeCheckAddress {
  std::string_view Original;
  std::string_view Scheme;
  std::string_view Host;
  std::string_view Port;
};

// Fails when a server's sites (addresses in site order) mix plain HTTP and
// HTTPS, which one listener cannot serve, or when a plain HTTP server has
// connection policies. listen (the server's addresses) and policies (how
// many it has) describe the server.
Error detectConflictingSchemesIn(const std::vector<std::string>& listen, size_t policies,
                                 std::span<const SchemeCheckAddress> addresses, const Options& options);
// The same for a server and its site blocks (each with parsedKeys).
template <class Blocks>
Error detectConflictingSchemes(const fernihttp::Server& server, const Blocks& blocks, const Options& options) {
  std::vector<SchemeCheckAddress> addresses;
  for (const auto& sb : blocks) {
    for (const auto& a : sb.parsedKeys) addresses.push_back(SchemeCheckAddress{a.Original, a.Scheme, a.Host, a.Port});
  }
  return detectConflictingSchemesIn(server.listen, server.tls_connection_policies.size(), addresses, options);
}

// Policies without matchers go last; duplicates go; neighbours that differ
// only in their SNI names become one; policies with the same matchers merge
// their settings, failing when both set one differently.
Result<fernitls::ConnectionPolicies> consolidateConnPolicies(fernitls::ConnectionPolicies policies);

}  // namespace ferni::ferniconfig::httpfernifile
