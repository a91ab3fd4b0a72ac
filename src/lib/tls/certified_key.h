// A certificate chain with its private key, as a TLS endpoint presents it,
// plus the OCSP response to staple. Built once, then shared read-only.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/crypto/keys.h"

namespace ferni::lib::tls {

class CertifiedKey {
 public:
  // chain: leaf first. Fails when the chain is empty or the key is not the
  // leaf's.
  static Result<std::shared_ptr<const CertifiedKey>> New(std::vector<crypto::Certificate> chain,
                                                         crypto::PrivateKey key, std::string ocsp_staple = {});
  // Reads a PEM certificate chain and a PEM private key.
  static Result<std::shared_ptr<const CertifiedKey>> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  const std::vector<crypto::Certificate>& Chain() const { return chain_; }
  const crypto::Certificate& Leaf() const { return chain_.front(); }
  const crypto::PrivateKey& Key() const { return key_; }
  const std::string& OCSPStaple() const { return ocsp_staple_; }
  // The same certificate and key with another staple.
  std::shared_ptr<const CertifiedKey> WithOCSPStaple(std::string staple) const;

  // The certificates after the leaf, ready for OpenSSL (borrowed).
  STACK_OF(X509) * Intermediates() const { return intermediates_; }

 private:
  CertifiedKey() = default;
  std::vector<crypto::Certificate> chain_;
  crypto::PrivateKey key_;
  std::string ocsp_staple_;
  STACK_OF(X509) * intermediates_ = nullptr;
};

}  // namespace ferni::lib::tls
