/*
 * Translates numeric suite and group ids into the colon-separated names OpenSSL takes, and
 * supplies an order where none is given. Suites are looked up in a table read from OpenSSL itself,
 * groups in the fixed array here. HasHardwareAES picks between the two default orders, for the
 * configurable suites and for TLS 1.3 alike. The table is built on first use and kept for the life
 * of the process.
 */
#include "lib/tls/suites.h"

#include <openssl/ssl.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <unordered_map>

#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::tls {

namespace {

struct SuiteNames {
  std::string openssl;
  std::string standard;
  bool tls13 = false;
};

// Every suite this OpenSSL knows, read once.
const std::unordered_map<uint16_t, SuiteNames>& suiteTable() {
  // Initialising a local static is thread-safe. The map is never deleted, so the views that
  // CipherSuiteName returns stay valid. If the context cannot be made the table stays empty, and
  // lookups find nothing.
  static const auto* table = [] {
    auto* t = new std::unordered_map<uint16_t, SuiteNames>();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // Security level 0 keeps suites in the list that a stricter level would hide. This context is
    // used for reading names only, so no connection inherits the setting.
    if (ctx && SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0")) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
        // TLS 1.3 suites are told by the high byte of their id: 0x1301 >> 8 is 0x13, while 0xC02F
        // >> 8 is 0xC0.
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        const char* std_name = SSL_CIPHER_standard_name(c);
        (*t)[SSL_CIPHER_get_protocol_id(c)] =
            SuiteNames{SSL_CIPHER_get_name(c), std_name ? std_name : "",
                       (SSL_CIPHER_get_protocol_id(c) >> 8) == 0x13};
      }
    }
    SSL_CTX_free(ctx);
    // Errors left in the thread's queue would be taken for those of a later call.
    crypto::TakeOpenSSLErrors();
    return t;
  }();
  return *table;
}

constexpr uint16_t kFallbackSCSV = 0x5600;
// Without a configured list: AES-GCM first where the processor does AES
// itself, else ChaCha20-Poly1305 (faster in software) first.
constexpr const char* kDefaultCipherListAES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kDefaultCipherListChaCha =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3 suites are not configurable; their order follows the processor
// the same way (AES-128 before AES-256: the same safety margin for less work).
constexpr const char* kTLS13SuitesAES = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTLS13SuitesChaCha =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

struct Group {
  uint16_t id;
  const char* name;  // nullptr: known, but not available in this build
};
constexpr Group kGroups[] = {
    {0x001D, "X25519"},    {0x001E, "X448"},      {0x0017, "P-256"},     {0x0018, "P-384"},
    {0x0019, "P-521"},     {0x0100, "ffdhe2048"}, {0x0101, "ffdhe3072"}, {0x0102, "ffdhe4096"},
    {0x11EC, nullptr},     {0x6399, nullptr},
};

}  // namespace

std::string_view CipherSuiteName(uint16_t id) {
  const auto& t = suiteTable();
  auto it = t.find(id);
  return it == t.end() ? std::string_view() : std::string_view(it->second.standard);
}

bool HasHardwareAES() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#elif defined(__aarch64__)
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_AES) != 0 && (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
  return has;
#else
  return false;
#endif
}

namespace detail {

// {0xC02F, 0x1301, 0xC030} gives "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384". A list
// made up of skipped ids only, such as {0x1301}, leaves out empty and so gets the default list.
Result<std::string> CipherListFor(std::span<const uint16_t> ids) {
  const auto& t = suiteTable();
  std::string out;
  for (uint16_t id : ids) {
    if (id == kFallbackSCSV) continue;
    auto it = t.find(id);
    if (it == t.end()) return Error(Sprintf("tls: unsupported cipher suite 0x%04x", id));
    if (it->second.tls13) continue;
    if (!out.empty()) out += ':';
    out += it->second.openssl;
  }
  if (out.empty()) out = HasHardwareAES() ? kDefaultCipherListAES : kDefaultCipherListChaCha;
  return out;
}

const char* TLS13Suites() { return HasHardwareAES() ? kTLS13SuitesAES : kTLS13SuitesChaCha; }

Result<std::string> GroupListFor(std::span<const uint16_t> ids) {
  std::string out;
  for (uint16_t id : ids) {
    const Group* found = nullptr;
    for (const auto& g : kGroups)
      if (g.id == id) found = &g;
    if (!found) return Error(Sprintf("tls: unsupported curve 0x%04x", id));
    // A null name is skipped where an id absent from kGroups fails: {0x11EC, 0x001D} gives
    // "X25519", and {0x11EC} alone ends up with the default groups.
    if (!found->name) continue;
    if (!out.empty()) out += ':';
    out += found->name;
  }
  if (out.empty()) out = "X25519:P-256:P-384";
  return out;
}

}  // namespace detail

}  // namespace ferni::lib::tls
