// Puts the vector AES-GCM (aes_gcm.h) under OpenSSL: a provider of
// "AES-128-GCM" and "AES-256-GCM" that a library context prefers to its
// default one, so that TLS records sealed and opened through it use ours.
// TLS 1.2 records (explicit nonces, the record-at-once calls) are left to
// the library's own implementation inside the provider.
#pragma once

#include <openssl/types.h>

#include <memory>

namespace ferni::lib::crypto {

// The provider's name, which the context's fetches prefer.
inline constexpr const char* kVectorGcmProvider = "ferni-aes-gcm";

// A library context of our own with the library's default provider and,
// where the processor has vector AES, ours, which it prefers. Null when
// OpenSSL cannot make one.
std::shared_ptr<OSSL_LIB_CTX> NewLibraryContext();

}  // namespace ferni::lib::crypto
