// The interface every certificate issuer implements: given a certificate
// request it returns a signed chain, and it names the storage folder its
// certificates are kept in.
#pragma once

#include <string>

#include "lib/crypto/csr.h"
#include "morvane/storage.h"

namespace ferni::morvane {

struct IssuedCertificate {
  // The PEM chain, leaf first.
  std::string Certificate;
  // The issuer's own record of the certificate as JSON; empty for none. It
  // is kept verbatim as the stored resource's issuer data.
  std::string Metadata;
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual Task<Result<IssuedCertificate>> Issue(Ctx ctx, lib::crypto::CertificateRequest csr) = 0;
  // Certificates this issuer issued are stored under this key; logs and
  // events report it as the issuer.
  virtual std::string IssuerKey() const = 0;
};

}  // namespace ferni::morvane
