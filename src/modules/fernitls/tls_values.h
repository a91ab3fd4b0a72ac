// The TLS names configurations use (cipher suites, curves, protocol
// versions) and the defaults every server configuration starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/tls/server_config.h"

namespace ferni::fernitls {

struct NamedValue {
  std::string_view name;
  uint16_t value;
};

// Cipher suites accepted by name, in the table's order.
std::span<const NamedValue> SupportedCipherSuites();
// Curves (named groups) accepted by name.
std::span<const NamedValue> SupportedCurves();

// Whether a cipher suite of this exact name is accepted.
bool CipherSuiteNameSupported(std::string_view name);
std::optional<uint16_t> cipherSuiteByName(std::string_view name);
std::optional<uint16_t> curveByName(std::string_view name);
// Only "tls1.2" and "tls1.3" may be configured.
std::optional<uint16_t> supportedProtocolByName(std::string_view name);

// The name of a protocol version ("tls1.2", also "ssl3.0" to "tls1.1"),
// else "0x" and four lower-case hexadecimal digits.
std::string ProtocolName(uint16_t version);

// The signalling value put before every server's suites.
inline constexpr uint16_t kFallbackSCSV = 0x5600;

// Fills what a configuration leaves open: the ECDHE AEAD suites (AES-GCM
// first when the processor has AES instructions, else ChaCha20-Poly1305
// first), always led by the fallback signalling value, and the curves
// X25519MLKEM768, X25519, P-256.
void setDefaultTLSParams(lib::tls::ServerSettings& settings);

}  // namespace ferni::fernitls
