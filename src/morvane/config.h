// Config: one certificate-management policy (its issuers, its storage, how
// keys are made and when to renew), bound to one certificate cache. It puts
// names under management, obtains and renews their certificates under
// storage locks, and answers TLS handshakes from the cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/csr.h"
#include "lib/log/logger.h"
#include "lib/tls/certified_key.h"
#include "lib/tls/client_hello.h"
#include "morvane/cache.h"
#include "morvane/certificates.h"
#include "morvane/crypto.h"
#include "morvane/issuer.h"
#include "morvane/storage.h"

namespace ferni::morvane {

using CertifiedKeyPtr = std::shared_ptr<const lib::tls::CertifiedKey>;

class Config : public std::enable_shared_from_this<Config> {
 public:
  // The fraction of a certificate's lifetime left at which it is renewed;
  // exactly 0: 1/3.
  double RenewalWindowRatio = 0;
  // Tried in order when obtaining and renewing; searched when loading. The
  // library makes no issuer of its own: an absent list counts as empty.
  std::optional<std::vector<std::shared_ptr<Issuer>>> Issuers;
  // Makes new private keys; absent: P-256 keys.
  std::shared_ptr<const KeyGenerator> KeySource;
  // Where certificates, keys, metadata and locks live; absent: the
  // library's default storage.
  std::shared_ptr<morvane::Storage> Storage;
  // Absent: the library's default logger.
  std::optional<lib::log::Logger> Logger;

  // Manages each name (trimmed, lower-cased) in a background task: loads its
  // certificate from storage or obtains one (retrying for up to 30 days),
  // then keeps it renewed. Failures are logged, never returned.
  void ManageAsync(Ctx ctx, const std::vector<std::string>& names);
  // Manages the names one after the other with single attempts; the first
  // failure ends it.
  Task<Error> ManageSync(Ctx ctx, std::vector<std::string> names);
  // ManageSync, then each name's stored certificate and key, in order.
  Task<Result<std::vector<CertifiedKeyPtr>>> ClientCredentials(Ctx ctx, std::vector<std::string> names);
  // The certificate for a TLS handshake: the cached one for the server name
  // (or a wildcard covering it, or the local address without a name).
  Task<Result<CertifiedKeyPtr>> GetCertificate(const lib::tls::ClientHelloInfo& hello);

  // Obtaining and renewing one name under its storage lock. The Sync forms
  // make one attempt, the Async forms retry on the library's schedule.
  Task<Error> ObtainCertSync(Ctx ctx, std::string name);
  Task<Error> ObtainCertAsync(Ctx ctx, std::string name);
  Task<Error> RenewCertSync(Ctx ctx, std::string name, bool force);
  Task<Error> RenewCertAsync(Ctx ctx, std::string name, bool force);

  // Loads the name's stored certificate into the cache.
  Task<Result<Certificate>> CacheManagedCertificate(Ctx ctx, std::string name);

  const std::shared_ptr<Cache>& cache() const { return certCache_; }

  // ---- for the library's own use ----
  const lib::log::Logger& logger() const { return *Logger; }
  const std::vector<std::shared_ptr<Issuer>>& issuers() const { return *Issuers; }
  // The renewal decision for a leaf: inside the renewal window, or within 2%
  // of its lifetime or 5 renew-check intervals of expiring.
  bool certNeedsRenewal(const lib::crypto::Certificate& leaf, bool emit_logs) const;
  // Time left, leaf and renewal decision of a stored resource; a chain that
  // does not parse needs renewal.
  struct RenewalCheck {
    lib::Duration remaining;
    lib::crypto::Certificate leaf;
    bool needs_renewal = true;
  };
  RenewalCheck managedCertNeedsRenewal(const CertificateResource& res, bool emit_logs) const;
  Task<Result<bool>> managedCertInStorageNeedsRenewal(Ctx ctx, const Certificate& cert);
  Task<Result<Certificate>> reloadManagedCertificate(Ctx ctx, const Certificate& old_cert);
  Task<Error> renewCert(Ctx ctx, std::string name, bool force, bool retry, bool interactive);

  Task<Error> saveCertResource(Ctx ctx, const Issuer& issuer, CertificateResource res);
  Task<Result<CertificateResource>> loadCertResource(Ctx ctx, const Issuer& issuer, std::string names_key);
  Task<Result<CertificateResource>> loadCertResourceAnyIssuer(Ctx ctx, std::string names_key);
  Task<bool> storageHasCertResources(Ctx ctx, const Issuer& issuer, std::string name);
  Task<bool> storageHasCertResourcesAnyIssuer(Ctx ctx, std::string name);
  Task<Error> checkStorage(Ctx ctx);

 private:
  friend std::shared_ptr<Config> New(std::shared_ptr<Cache> cache, Config tmpl);

  Task<Error> manageAll(Ctx ctx, std::vector<std::string> names, bool async);
  Task<Error> manageOne(Ctx ctx, std::string name, bool async);
  Task<Error> renewIfNeeded(Ctx ctx, std::string name, Certificate cert, bool async);
  Task<Error> obtainCert(Ctx ctx, std::string name, bool interactive);
  Task<Error> obtainOnce(Ctx ctx, std::string name, lib::log::Logger logger);
  Task<Error> renewOnce(Ctx ctx, std::string name, bool force, lib::log::Logger logger);
  // A new key and request for name, signed by the first issuer that will,
  // stored; gives that issuer's key. op ("Obtain", "Renew") prefixes errors.
  Task<Result<std::string>> issueAndSave(Ctx ctx, std::string name, lib::log::Logger logger, std::string_view op);
  Task<Result<Certificate>> loadManagedCertificate(Ctx ctx, std::string name);
  Result<lib::crypto::CertificateRequest> generateCSR(const lib::crypto::PrivateKey& key,
                                                      const std::vector<std::string>& names) const;
  bool selectCert(const lib::tls::ClientHelloInfo& hello, std::string_view name, Certificate* out) const;

  std::shared_ptr<Cache> certCache_;
};

// A new Config bound to cache with the template's settings and the
// library's defaults for the rest. A missing cache is a programming error
// (panics).
std::shared_ptr<Config> New(std::shared_ptr<Cache> cache, Config tmpl);

// Trims white space, then lower-cases.
std::string normalizedName(std::string_view name);

}  // namespace ferni::morvane
