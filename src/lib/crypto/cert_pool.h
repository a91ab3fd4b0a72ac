// A set of certificates trusted as roots (or offered as intermediates), with
// the OpenSSL store that verification uses. Filled first, then shared
// read-only (shared_ptr<const CertPool>) by any number of threads.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/crypto/handles.h"

namespace ferni::lib::crypto {

class CertPool {
 public:
  CertPool();
  CertPool(CertPool&&) noexcept = default;
  CertPool& operator=(CertPool&&) noexcept = default;

  // Adds cert unless the pool holds one with the same DER; true when added.
  bool Add(const Certificate& cert);
  // Adds every "CERTIFICATE" block of pem (other blocks are skipped); gives
  // how many blocks were certificates. A bad certificate fails the call, and
  // the ones before it stay added.
  Result<size_t> AppendPEM(std::string_view pem);

  // In the order they were added.
  const std::vector<Certificate>& Certificates() const { return certs_; }
  size_t Size() const { return certs_.size(); }
  bool Contains(const Certificate& cert) const;
  // Borrowed; holds every certificate as a trust anchor.
  X509_STORE* Store() const { return store_.get(); }

  // The system's trust store: the file named by SSL_CERT_FILE, else the
  // first bundle found at the usual places. Read once per process.
  static Result<std::shared_ptr<const CertPool>> System();
  // Reads a PEM bundle file into a new pool.
  static Result<CertPool> FromPEMFile(const std::string& path);

 private:
  std::vector<Certificate> certs_;
  std::unordered_set<std::string> fingerprints_;
  X509StoreHandle store_;
};

}  // namespace ferni::lib::crypto
