// The TLS names of the HTTP placeholders ("http.request.tls.*"): the
// connection's negotiated parameters and the client certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ferni/placeholder_value.h"
#include "lib/base/error.h"
#include "lib/crypto/keys.h"

namespace ferni::lib::http {
class Request;
}
namespace ferni::lib::tls {
struct ConnectionState;
}

namespace ferni::fernihttp {

inline constexpr std::string_view kReqTLSPrefix = "http.request.tls.";

// A name beginning with kReqTLSPrefix, for a request. A request without TLS
// knows the same names as a TLS one, all with an empty value.
std::optional<PlaceholderValue> getReqTLSReplacement(const lib::http::Request* r, std::string_view name);

// A name beginning with kReqTLSPrefix (any case after it), for a connection.
std::optional<PlaceholderValue> getTLSReplacement(const lib::tls::ConnectionState& cs, std::string_view name);

// The byte form of a certificate's public key: the uncompressed point of an
// ECDSA key on P-256, P-384 or P-521, the 32 raw bytes of an Ed25519 key, the
// DER PKCS #1 RSAPublicKey of an RSA key. Other keys fail.
lib::Result<std::string> marshalPublicKey(const lib::crypto::PublicKey& key);

// The name of a TLS protocol version ("tls1.3"), or "0x%04x".
std::string tlsProtocolName(uint16_t version);

}  // namespace ferni::fernihttp
