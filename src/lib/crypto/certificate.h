// X.509 certificates: parsed once, then shared read-only (copies are cheap
// and may be used from many threads).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/name.h"
#include "lib/crypto/san.h"
#include "lib/time/time.h"

namespace ferni::lib::crypto {

// Key usage bits (RFC 5280 section 4.2.1.3).
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageContentCommitment = 1u << 1,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
  kKeyUsageEncipherOnly = 1u << 7,
  kKeyUsageDecipherOnly = 1u << 8,
};

enum class ExtKeyUsage : uint8_t {
  kAny,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kTimeStamping,
  kOCSPSigning,
};

class Certificate {
 public:
  Certificate() = default;

  static Result<Certificate> ParseDER(std::string_view der);
  // Shares an X509 handle (takes a new reference).
  static Result<Certificate> FromX509(X509* x509);

  bool empty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }
  // Borrowed; valid while any copy lives. Never modify it.
  X509* get() const;

  const std::string& DER() const;
  const SHA256Digest& SHA256Fingerprint() const;
  // Same DER bytes.
  bool Equal(const Certificate& other) const;

  DistinguishedName Subject() const;
  DistinguishedName Issuer() const;
  // The DER encodings of the names, for exact comparisons.
  std::string RawSubject() const;
  std::string RawIssuer() const;
  // The serial number in decimal (negative numbers, which some old
  // certificates carry, with a leading "-"), and as big-endian bytes.
  std::string SerialNumber() const;
  std::string SerialBytes() const;
  Time NotBefore() const;
  Time NotAfter() const;
  SubjectAltNames SANs() const;
  // OR of KeyUsage bits; 0 when the certificate has no key usage extension.
  uint32_t KeyUsages() const;
  std::vector<ExtKeyUsage> ExtKeyUsages() const;
  // Basic constraints say this is an authority.
  bool IsCA() const;
  crypto::PublicKey PublicKey() const;
  // Signed by its own key (the issuer is the subject and the signature checks).
  bool IsSelfSigned() const;
  // Whether the certificate is valid for host (a DNS name, wildcards in the
  // certificate allowed for one label, or an IP address in text form).
  Error VerifyHostname(std::string_view host) const;
  // Whether the certificate's signature was made by issuer's key.
  Error CheckSignatureFrom(const Certificate& issuer) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// Every "CERTIFICATE" block of pem, in order; other blocks are skipped. A
// certificate that does not parse fails the call. No block gives an empty list.
Result<std::vector<Certificate>> ParseCertificatesPEM(std::string_view pem);
std::string EncodeCertificatesPEM(std::span<const Certificate> certs);

}  // namespace ferni::lib::crypto
