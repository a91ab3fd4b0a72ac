// Private keys in their standard encodings: PKCS #8 (any kind), PKCS #1
// (RSA), SEC 1 (ECDSA), as DER and as PEM.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/keys.h"

namespace ferni::lib::crypto {

Result<std::string> MarshalPKCS8PrivateKey(const PrivateKey& key);
Result<std::string> MarshalPKCS1PrivateKey(const PrivateKey& key);  // RSA keys only
Result<std::string> MarshalSEC1PrivateKey(const PrivateKey& key);   // ECDSA keys only

// Each parser accepts its own structure only, with nothing after it.
Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der);
Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der);
Result<PrivateKey> ParseSEC1PrivateKey(std::string_view der);

// DER in any of the three structures (tried as PKCS #1, PKCS #8, SEC 1).
Result<PrivateKey> ParsePrivateKeyDER(std::string_view der);

// The usual PEM form of each kind: "EC PRIVATE KEY" (SEC 1) for ECDSA,
// "RSA PRIVATE KEY" (PKCS #1) for RSA, "PRIVATE KEY" (PKCS #8) for others.
Result<std::string> MarshalPrivateKeyPEM(const PrivateKey& key);

// The first PEM block whose type is "PRIVATE KEY" or ends in " PRIVATE KEY"
// (other blocks, such as certificates, are skipped), parsed whatever its
// structure.
Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);

}  // namespace ferni::lib::crypto
