#include "lib/crypto/cert_pool.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::crypto {

namespace {

// Trust bundles are a few hundred KiB; anything far larger is not one.
constexpr size_t kMaxBundleBytes = 64 << 20;

constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

std::string fingerprintKey(const Certificate& cert) {
  const auto& fp = cert.SHA256Fingerprint();
  return std::string(reinterpret_cast<const char*>(fp.data()), fp.size());
}

}  // namespace

CertPool::CertPool() : store_(X509_STORE_new()) {}

bool CertPool::Add(const Certificate& cert) {
  if (!cert || !fingerprints_.insert(fingerprintKey(cert)).second) return false;
  certs_.push_back(cert);
  // The store keeps its own reference.
  if (store_ && !X509_STORE_add_cert(store_.get(), cert.get())) TakeOpenSSLErrors();
  return true;
}

Result<size_t> CertPool::AppendPEM(std::string_view pem) {
  auto certs = ParseCertificatesPEM(pem);
  if (!certs.ok()) return certs.error();
  for (const auto& c : *certs) Add(c);
  return certs->size();
}

bool CertPool::Contains(const Certificate& cert) const {
  return cert && fingerprints_.count(fingerprintKey(cert)) > 0;
}

Result<CertPool> CertPool::FromPEMFile(const std::string& path) {
  auto data = ReadFile(path, kMaxBundleBytes);
  if (!data.ok()) return data.error();
  CertPool pool;
  auto n = pool.AppendPEM(*data);
  if (!n.ok()) return Errorf("reading %s: %w", path, n.error());
  return pool;
}

Result<std::shared_ptr<const CertPool>> CertPool::System() {
  static std::once_flag once;
  static Result<std::shared_ptr<const CertPool>> result = Error("not loaded");
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
      candidates.emplace_back(env);
    } else {
      for (const char* p : kSystemBundles) candidates.emplace_back(p);
    }
    Error last;
    for (const auto& path : candidates) {
      auto pool = FromPEMFile(path);
      if (pool.ok() && pool->Size() > 0) {
        result = std::shared_ptr<const CertPool>(std::make_shared<CertPool>(std::move(*pool)));
        return;
      }
      last = pool.ok() ? Error(Sprintf("%s holds no certificates", path)) : pool.error();
    }
    result = Errorf("no system trust store found: %w", last);
  });
  return result;
}

}  // namespace ferni::lib::crypto
