// The digest that certificates and requests are signed with, by signing key:
// SHA-384 for P-384, SHA-512 for P-521, none for Ed25519, else SHA-256.
#pragma once

#include <openssl/evp.h>

#include "lib/crypto/keys.h"

namespace ferni::lib::crypto::detail {

inline const EVP_MD* SignatureDigest(const PrivateKey& key) {
  if (key.Algorithm() == KeyAlgorithm::kEd25519) return nullptr;
  if (key.Algorithm() == KeyAlgorithm::kECDSA) {
    const int bits = key.Bits();
    if (bits == 384) return EVP_sha384();
    if (bits == 521) return EVP_sha512();
  }
  return EVP_sha256();
}

}  // namespace ferni::lib::crypto::detail
