// The server's own certificate identity: certificates for the names in
// admin.identity, obtained and renewed through the TLS app's issuer modules
// and kept in a certificate cache of their own. The remote admin endpoint
// serves them, and config loaders present them as client credentials.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ferni/admin_config.h"
#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/log/logger.h"
#include "lib/tls/certified_key.h"
#include "morvane/cache.h"
#include "morvane/config.h"

namespace ferni {

// Sets up the identity of cfg: loads its issuer modules (one default ACME
// issuer when "issuers" is absent), replaces the identity cache and starts
// managing the identifiers in the background. Identity certificates live in
// `storage` (the default file storage), whatever storage cfg names. Without
// an identity it does nothing and the previous identity cache keeps running.
Error manageIdentity(Config& cfg, Context& ctx, std::shared_ptr<morvane::Storage> storage);

// The certificate-library configuration of the identity (absent counts as
// empty), bound to the identity cache. With make_cache it first makes a new
// identity cache, whose certificates are all managed by the configuration
// made here; without it the identity cache must exist.
Result<std::shared_ptr<morvane::Config>> morvaneConfig(const IdentityConfig* identity, lib::log::Logger logger,
                                                       bool make_cache);

// The identity's certificates with their keys, one per identifier in order,
// obtaining what is missing first. Blocks until then: never call it on an
// event loop. Without a logger, the default logger is used.
Result<std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>> IdentityCredentials(
    Context& ctx, std::optional<lib::log::Logger> logger = std::nullopt);

// The identity cache, or null before the first identity was set up.
std::shared_ptr<morvane::Cache> identityCache();

}  // namespace ferni
