// Keys, PEM bundles and certificate requests as this library stores and
// reads them, and the stored form of one certificate: its chain, its key and
// a small metadata record.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/crypto/csr.h"
#include "lib/crypto/keys.h"

namespace ferni::morvane {

using lib::Error;
using lib::Result;

// One PEM block: "EC PRIVATE KEY" (SEC 1), "RSA PRIVATE KEY" (PKCS #1) or
// "ED25519 PRIVATE KEY" (PKCS #8).
Result<std::string> PEMEncodePrivateKey(const lib::crypto::PrivateKey& key);
// The first PEM block, which must be a private key; its bytes are tried as
// PKCS #1, PKCS #8 and SEC 1 whatever the block's type says.
Result<lib::crypto::PrivateKey> PEMDecodePrivateKey(std::string_view pem);

// The certificates of a PEM bundle in order; other blocks are skipped. A
// bundle without certificates fails.
Result<std::vector<lib::crypto::Certificate>> parseCertsFromPEMBundle(std::string_view pem);

// The identity of a chain in the cache: a 256-bit digest over the DER bytes
// of every certificate in order, as 64 lower-case hex digits.
std::string hashCertificateChain(std::span<const lib::crypto::Certificate> chain);

// The names a request asks for: the common name (when set), then DNS names,
// e-mail addresses, IP addresses and URIs, each group in request order.
std::vector<std::string> namesFromCSR(const lib::crypto::CertificateRequest& csr);

class KeyGenerator {
 public:
  virtual ~KeyGenerator() = default;
  virtual Result<lib::crypto::PrivateKey> GenerateKey() const = 0;
};

// Key types by name: "" and "p256", "p384", "ed25519", "rsa2048",
// "rsa4096", "rsa8192" (exact).
class StandardKeyGenerator final : public KeyGenerator {
 public:
  explicit StandardKeyGenerator(std::string key_type = "p256") : KeyType(std::move(key_type)) {}
  std::string KeyType;
  Result<lib::crypto::PrivateKey> GenerateKey() const override;
};

// What one issuance leaves in storage.
struct CertificateResource {
  std::vector<std::string> SANs;
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  std::string IssuerData;  // JSON, kept verbatim; empty for none
  std::string issuerKey;   // the issuer whose folder it came from or went to

  // The folder name of the resource: the sorted names joined by ",", cut to
  // 1024 bytes. Sorts SANs in place.
  std::string NamesKey();
};

// The ".json" record of a resource: its names and issuer data, indented
// with tabs. Fails when the issuer data is not valid JSON.
Result<std::string> encodeCertResourceMeta(const CertificateResource& res);
// Fills the names and issuer data of res from a ".json" record.
Error decodeCertResourceMeta(std::string_view json, CertificateResource& res);

// The name text as it goes into keys and requests. Internationalised names
// are refused until the library converts them.
Result<std::string> asciiName(std::string_view name);

}  // namespace ferni::morvane
