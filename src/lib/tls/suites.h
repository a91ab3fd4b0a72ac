// Cipher suites and named groups by their IANA numbers, turned into the
// lists OpenSSL takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::tls {

// The standard name of a suite ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"),
// or "" when OpenSSL does not know it.
std::string_view CipherSuiteName(uint16_t id);

// Whether the processor has AES (and carry-less multiply) instructions,
// which decides the default order of suites.
bool HasHardwareAES();

namespace detail {
// OpenSSL's TLS 1.3 suite list, in the order the processor favours.
const char* TLS13Suites();
// OpenSSL's cipher list for TLS 1.2 and below, in the given order; TLS 1.3
// suites (chosen by the stack itself) and the fallback signalling value are
// skipped. An unknown suite fails; an empty list gives the ECDHE AEAD suites,
// AES-GCM first when the processor has AES instructions, else
// ChaCha20-Poly1305 first.
Result<std::string> CipherListFor(std::span<const uint16_t> ids);
// OpenSSL's group list. Groups this build cannot do (hybrid post-quantum
// ones) are skipped; unknown ones fail. Empty gives X25519, P-256, P-384.
Result<std::string> GroupListFor(std::span<const uint16_t> ids);
}  // namespace detail

}  // namespace ferni::lib::tls
