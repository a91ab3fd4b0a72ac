// Certificate signing requests (PKCS #10).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/name.h"
#include "lib/crypto/san.h"

namespace ferni::lib::crypto {

struct CertificateRequestTemplate {
  DistinguishedName subject;
  SubjectAltNames sans;
  // Asks for the TLS feature "status_request" (OCSP must-staple).
  bool must_staple = false;
};

class CertificateRequest {
 public:
  CertificateRequest() = default;

  static Result<CertificateRequest> ParseDER(std::string_view der);
  // The first "CERTIFICATE REQUEST" (or "NEW CERTIFICATE REQUEST") block.
  static Result<CertificateRequest> ParsePEM(std::string_view pem);

  bool empty() const { return data_ == nullptr; }
  X509_REQ* get() const;
  const std::string& DER() const;
  std::string PEM() const;

  DistinguishedName Subject() const;
  // From the extension request attribute; empty when there is none.
  SubjectAltNames SANs() const;
  crypto::PublicKey PublicKey() const;
  // The request is signed by the key it carries.
  Error CheckSignature() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// A request for template, carrying and signed by key.
Result<CertificateRequest> CreateCertificateRequest(const CertificateRequestTemplate& tmpl, const PrivateKey& key);

}  // namespace ferni::lib::crypto
