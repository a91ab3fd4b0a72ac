/*
 * Bundles a certificate chain with its private key after checking that they belong together.
 * FromPEM and WithOCSPStaple both end in New, so every bundle passes the same checks and has its
 * own OpenSSL stack of intermediates. That stack holds its own references beside the chain's, and
 * the destructor releases them.
 */
#include "lib/tls/certified_key.h"

#include <openssl/x509.h>

#include "lib/crypto/key_encoding.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::tls {

Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::New(std::vector<crypto::Certificate> chain,
                                                              crypto::PrivateKey key, std::string ocsp_staple) {
  if (chain.empty() || !chain.front()) return Error("tls: certificate chain is empty");
  if (!key) return Error("tls: no private key");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    crypto::TakeOpenSSLErrors();
    return Error("tls: private key does not match public key");
  }
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey());
  ck->intermediates_ = sk_X509_new_null();
  if (!ck->intermediates_) return crypto::OpenSSLError("tls: building certificate chain");
  for (size_t i = 1; i < chain.size(); i++) {
    // Pushing does not add a reference, so one is taken right after each successful push. If a
    // later push fails, the destructor then frees exactly what the stack holds.
    if (!chain[i] || !sk_X509_push(ck->intermediates_, chain[i].get()))
      return crypto::OpenSSLError("tls: building certificate chain");
    X509_up_ref(chain[i].get());
  }
  ck->chain_ = std::move(chain);
  ck->key_ = std::move(key);
  ck->ocsp_staple_ = std::move(ocsp_staple);
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = crypto::ParseCertificatesPEM(cert_pem);
  if (!chain.ok()) return chain.error();
  if (chain->empty()) return Error("tls: no certificates found in PEM data");
  auto key = crypto::ParsePrivateKeyPEM(key_pem);
  if (!key.ok()) return key.error();
  return New(std::move(*chain), std::move(*key));
}

CertifiedKey::~CertifiedKey() {
  if (intermediates_) sk_X509_pop_free(intermediates_, X509_free);
}

std::shared_ptr<const CertifiedKey> CertifiedKey::WithOCSPStaple(std::string staple) const {
  // Null means that rebuilding failed; the original is unaffected.
  auto copy = New(chain_, key_, std::move(staple));
  return copy.ok() ? *copy : nullptr;
}

}  // namespace ferni::lib::tls
