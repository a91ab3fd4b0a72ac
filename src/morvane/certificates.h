// Certificate: the in-memory record of one certificate as the cache holds
// and a TLS handshake serves it, and the rule that decides when it is due
// for renewal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/time/time.h"
#include "lib/tls/certified_key.h"

namespace ferni::morvane {

using lib::Error;
using lib::Result;

// "unusable certificate": stored assets that do not form a certificate.
const Error& ErrUnusableCertificate();

struct Certificate {
  // The chain, leaf first, with its private key: what TLS serves.
  std::shared_ptr<const lib::tls::CertifiedKey> tls;
  // Every name the certificate is valid for; the cache indexes it by each.
  std::vector<std::string> Names;
  // Labels of whoever cached an unmanaged certificate.
  std::vector<std::string> Tags;
  bool managed = false;
  std::string issuerKey;
  // hashCertificateChain of the chain: the cache's key.
  std::string hash;

  bool empty() const { return tls == nullptr; }
  const lib::crypto::Certificate& Leaf() const { return tls->Leaf(); }
  // The leaf's not-after cut to the second, plus one second.
  lib::Time ExpiresAt() const;
  bool Expired() const;
};

// Fills names and hash from a key pair: the common name lower-cased, then
// DNS names, IP addresses and e-mail addresses lower-cased and URIs as they
// are, skipping any equal to the common name as written.
Result<Certificate> fillCertFromLeaf(std::shared_ptr<const lib::tls::CertifiedKey> key_pair);
// A record from a PEM chain and a PEM private key.
Result<Certificate> makeCertificate(std::string_view cert_pem, std::string_view key_pem);

lib::Time expiresAt(const lib::crypto::Certificate& leaf);
// Whether now is past the last `ratio` of the lifetime from not_before to
// not_after; a ratio of exactly 0 counts as 1/3, a zero not_after never is.
bool currentlyInRenewalWindow(lib::Time not_before, lib::Time not_after, double ratio);

}  // namespace ferni::morvane
