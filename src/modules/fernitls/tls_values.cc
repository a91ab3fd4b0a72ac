/*
 * Maps the names used in configurations to TLS code points and back, and fills the defaults of
 * server settings. Lookups by name scan small constant tables, which also give the order in which
 * the supported suites and curves are listed. The default suite lists are kept apart from the
 * table of names, so a suite can be accepted by name without being a default.
 */
#include "modules/fernitls/tls_values.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/tls/suites.h"

namespace ferni::fernitls {

namespace {

constexpr NamedValue kCipherSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
};

constexpr uint16_t kX25519MLKEM768 = 0x11EC;
constexpr uint16_t kX25519 = 0x001D;
constexpr uint16_t kP256 = 0x0017;

constexpr NamedValue kCurves[] = {
    {"x25519mlkem768", kX25519MLKEM768}, {"x25519", kX25519},       {"secp256r1", kP256},
    {"secp384r1", 0x0018},               {"secp521r1", 0x0019},
};

// The configurable versions first: ProtocolName prefers them.
constexpr NamedValue kProtocols[] = {
    {"tls1.2", lib::tls::kVersionTLS12}, {"tls1.3", lib::tls::kVersionTLS13}, {"ssl3.0", 0x0300},
    {"tls1.0", lib::tls::kVersionTLS10}, {"tls1.1", lib::tls::kVersionTLS11},
};
// How many leading entries of kProtocols supportedProtocolByName may see. Change it together with
// the table: an older version moved to the front would become configurable.
constexpr size_t kConfigurableProtocols = 2;

// Both lists hold the same six suites and differ only in order. Within each pair of one cipher,
// the ECDSA suite comes before the RSA one. The CBC suites are left out, so they are used only
// when named.
constexpr uint16_t kDefaultSuitesAES[] = {0xC02C, 0xC030, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8};
constexpr uint16_t kDefaultSuitesChaCha[] = {0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC02B, 0xC02F};

// The match is exact and case-sensitive: "TLS1.2" gives nullopt.
std::optional<uint16_t> lookup(std::span<const NamedValue> table, std::string_view name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const NamedValue& v) { return v.name == name; });
  if (it == table.end()) return std::nullopt;
  return it->value;
}

}  // namespace

std::span<const NamedValue> SupportedCipherSuites() { return kCipherSuites; }
std::span<const NamedValue> SupportedCurves() { return kCurves; }

bool CipherSuiteNameSupported(std::string_view name) { return cipherSuiteByName(name).has_value(); }
std::optional<uint16_t> cipherSuiteByName(std::string_view name) { return lookup(kCipherSuites, name); }
std::optional<uint16_t> curveByName(std::string_view name) { return lookup(kCurves, name); }

std::optional<uint16_t> supportedProtocolByName(std::string_view name) {
  return lookup(std::span(kProtocols).first(kConfigurableProtocols), name);
}

// 0x0303 gives "tls1.2"; 0x0305, which is not in the table, gives "0x0305".
std::string ProtocolName(uint16_t version) {
  for (const NamedValue& p : kProtocols)
    if (p.value == version) return std::string(p.name);
  return lib::Sprintf("0x%04x", version);
}

void setDefaultTLSParams(lib::tls::ServerSettings& settings) {
  std::vector<uint16_t>& suites = settings.cipher_suites;
  // Has to be tested before the signalling value goes in, since the list is not empty after that.
  // A configured list of 0xC02F alone becomes 0x5600, 0xC02F. Call this once per settings, as each
  // call inserts the value again.
  if (suites.empty()) {
    const std::span<const uint16_t> defaults =
        lib::tls::HasHardwareAES() ? std::span(kDefaultSuitesAES) : std::span(kDefaultSuitesChaCha);
    suites.assign(defaults.begin(), defaults.end());
  }
  suites.insert(suites.begin(), kFallbackSCSV);
  if (settings.curves.empty()) settings.curves = {kX25519MLKEM768, kX25519, kP256};
}

}  // namespace ferni::fernitls
