// Making certificates: self-signed ones and ones issued by an authority
// whose certificate and key we hold (tests, local authorities).
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/name.h"
#include "lib/crypto/san.h"
#include "lib/time/time.h"

namespace ferni::lib::crypto {

struct CertificateTemplate {
  // Big-endian bytes of a positive serial number; empty: 128 random bits.
  std::string serial;
  DistinguishedName subject;
  Time not_before;
  Time not_after;
  SubjectAltNames sans;
  uint32_t key_usage = 0;  // KeyUsage bits; 0 leaves the extension out
  std::vector<ExtKeyUsage> ext_key_usage;
  bool is_ca = false;
  // For authorities: the most intermediates that may follow; -1 for no limit.
  int max_path_len = -1;
  bool must_staple = false;
};

// Signs a certificate for subject_key with signer. With issuer empty the
// certificate is self-issued (its issuer is its own subject), otherwise the
// issuer's subject and key identifier are used.
Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subject_key,
                                      const Certificate& issuer, const PrivateKey& signer);

}  // namespace ferni::lib::crypto
