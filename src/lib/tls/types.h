// Small shared vocabulary of the TLS layer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"

namespace ferni::lib::tls {

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// Whether a server asks for client certificates, needs one, and verifies it
// against its client authorities.
enum class ClientAuthType : uint8_t {
  kNoClientCert,                // not asked for
  kRequestClientCert,           // asked for, optional, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // optional, verified when given
  kRequireAndVerifyClientCert,  // required and verified
};

// Further checks of the peer's certificates after (or, when verification
// is off, instead of) chain verification: the certificates as presented,
// leaf first, and the verified chains (empty when not verified). An error
// ends the handshake with that error.
using VerifyPeerFunc = std::function<Error(std::span<const crypto::Certificate> presented,
                                           std::span<const std::vector<crypto::Certificate>> verified_chains)>;

// Receives one line per secret in the NSS key log format (no line break).
using KeyLogFunc = std::function<void(std::string_view line)>;

}  // namespace ferni::lib::tls
