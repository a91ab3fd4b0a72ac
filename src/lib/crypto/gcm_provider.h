// Puts the vector AES-GCM (aes_gcm.h) under OpenSSL: a provider of
// "AES-128-GCM" and "AES-256-GCM" that a library context prefers to its
// default one, so that TLS records sealed and opened through it use ours.
// TLS 1.2 records (explicit nonces, the record-at-once calls) are left to
// the library's own implementation inside the provider.
#pragma once

#include <openssl/types.h>

namespace ferni::lib::crypto {

// The provider's name, which the context's fetches prefer.
inline constexpr const char* kVectorGcmProvider = "ferni-aes-gcm";

// Installs the provider in lib (a context of our own, nothing fetched from
// it yet) along with the library's default one. False, and lib unchanged,
// where the processor lacks vector AES.
bool InstallVectorAesGcm(OSSL_LIB_CTX* lib);

}  // namespace ferni::lib::crypto
