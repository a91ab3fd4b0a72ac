// The remote admin endpoint: the admin API over TLS, for clients that
// present a certificate, authorized per request by the client certificate's
// public key, the request path and the method. Its server certificate comes
// from the identity cache.
#pragma once

#include <string_view>

#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/crypto/certificate.h"

namespace ferni {

// Starts the remote endpoint of cfg and stops the previous one in the
// background, also when cfg has no remote endpoint or its set-up fails.
Error replaceRemoteAdminServer(Config& cfg, Context& ctx);

// Whether a permitted path covers the request path: itself and everything
// below it; a permitted path ending in "/" does not cover the same path
// without that slash; "" and "/" cover everything.
bool adminPathAllowed(std::string_view request_path, std::string_view permitted_path);

// One DER certificate from its standard base64 text (with padding).
Result<lib::crypto::Certificate> decodeBase64DERCert(std::string_view text);

// enforceAccessControls is declared with the admin handler (admin.h).

}  // namespace ferni
