// Storing certificate resources and loading them back into the cache.
#include <algorithm>

#include "lib/base/format.h"
#include "morvane/config.h"
#include "morvane/keybuilder.h"
#include "morvane/store_tx.h"

namespace ferni::morvane {

namespace log = lib::log;
using lib::Errorf;

// Metadata is encoded first, while res is still whole, so an encoding failure leaves the storage
// untouched. The three values then go through storeTx as one unit: if the certificate cannot be
// stored after the private key, the key's earlier value is restored, or the key is deleted when it
// had none. loadCertResource builds its keys with the same three StorageKeys functions, so the two
// must change together.
Task<Error> Config::saveCertResource(Ctx ctx, const Issuer& issuer, CertificateResource res) {
  Result<std::string> meta = encodeCertResourceMeta(res);
  if (!meta) co_return Errorf("encoding certificate metadata: %v", meta.error());
  const std::string issuer_key = issuer.IssuerKey();
  const std::string names_key = res.NamesKey();
  std::vector<KeyValue> pairs;
  pairs.push_back({StorageKeys.SitePrivateKey(issuer_key, names_key), std::move(res.PrivateKeyPEM)});
  pairs.push_back({StorageKeys.SiteCert(issuer_key, names_key), std::move(res.CertificatePEM)});
  pairs.push_back({StorageKeys.SiteMeta(issuer_key, names_key), std::move(*meta)});
  co_return co_await storeTx(ctx, *Storage, std::move(pairs));
}

Task<Result<CertificateResource>> Config::loadCertResource(Ctx ctx, const Issuer& issuer, std::string names_key) {
  CertificateResource res;
  res.issuerKey = issuer.IssuerKey();
  Result<std::string> ascii = asciiName(names_key);
  if (!ascii) co_return Errorf("converting '%s' to ASCII: %v", names_key, ascii.error());

  Result<std::string> key = co_await Storage->Load(ctx, StorageKeys.SitePrivateKey(res.issuerKey, *ascii));
  // Storage errors are passed on as they are, because loadCertResourceAnyIssuer tests them for
  // not-exist. When one of the three values is absent, the whole resource therefore counts as
  // absent for this issuer.
  if (!key) co_return key.error();
  Result<std::string> cert = co_await Storage->Load(ctx, StorageKeys.SiteCert(res.issuerKey, *ascii));
  if (!cert) co_return cert.error();
  Result<std::string> meta = co_await Storage->Load(ctx, StorageKeys.SiteMeta(res.issuerKey, *ascii));
  if (!meta) co_return meta.error();
  res.PrivateKeyPEM = std::move(*key);
  res.CertificatePEM = std::move(*cert);
  if (Error err = decodeCertResourceMeta(*meta, res)) co_return Errorf("decoding certificate metadata: %v", err);
  co_return res;
}

Task<Result<CertificateResource>> Config::loadCertResourceAnyIssuer(Ctx ctx, std::string names_key) {
  // With a single issuer there is nothing to compare, so its result, error included, is returned
  // without parsing the certificate.
  if (issuers().size() == 1) co_return co_await loadCertResource(ctx, *issuers().front(), names_key);

  struct Found {
    CertificateResource res;
    lib::crypto::Certificate leaf;
  };
  std::vector<Found> found;
  Error last_err;
  for (const std::shared_ptr<Issuer>& issuer : issuers()) {
    Result<CertificateResource> res = co_await loadCertResource(ctx, *issuer, names_key);
    if (!res) {
      // Only absence lets the search go on to the next issuer. A different error ends it, even
      // when an earlier issuer already yielded a certificate.
      if (!lib::Is(res.error(), lib::ErrNotExist())) co_return res.error();
      last_err = res.error();
      continue;
    }
    Result<std::vector<lib::crypto::Certificate>> certs = parseCertsFromPEMBundle(res->CertificatePEM);
    if (!certs) co_return certs.error();
    found.push_back({std::move(*res), certs->front()});
  }
  // last_err is set as soon as one issuer has nothing, so the fixed text appears only when there
  // are no issuers at all. Otherwise the caller gets the storage's own not-exist error and can
  // still recognize it.
  if (found.empty()) co_return last_err ? last_err : Error("no certificate resources found");

  // The newest certificate wins; issuer order breaks ties.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.leaf.NotBefore().After(b.leaf.NotBefore()); });
  // The start of validity decides, not the expiry: a leaf valid from 1 May to 1 June beats one
  // valid from 1 March to 1 December.
  Found& chosen = found.front();
  logger().Debug("loading managed certificate", log::String("domain", names_key),
                 log::Time("expiration", expiresAt(chosen.leaf)), log::String("issuer_key", chosen.res.issuerKey),
                 log::String("storage", Storage->String()));
  co_return std::move(chosen.res);
}

// Errors from loading come back unchanged, while data that was read but rejected by
// makeCertificate is reported with ErrUnusableCertificate, which keeps the two cases
// distinguishable.
Task<Result<Certificate>> Config::loadManagedCertificate(Ctx ctx, std::string name) {
  Result<CertificateResource> res = co_await loadCertResourceAnyIssuer(ctx, name);
  if (!res) co_return res.error();
  Result<Certificate> cert = makeCertificate(res->CertificatePEM, res->PrivateKeyPEM);
  if (!cert) co_return Errorf("%w: %v", ErrUnusableCertificate(), cert.error());
  cert->managed = true;
  cert->issuerKey = res->issuerKey;
  co_return cert;
}

Task<Result<Certificate>> Config::CacheManagedCertificate(Ctx ctx, std::string name) {
  Result<Certificate> cert = co_await loadManagedCertificate(ctx, std::move(name));
  if (!cert) co_return cert;
  // Reached only after a successful load, so a failure leaves the cache as it was.
  certCache_->cacheCertificate(*cert);
  co_return cert;
}

// Judges the copy in storage; cert only supplies the name to look up and must have at least one.
// The answer can differ from that for cert itself when another instance has already renewed it.
Task<Result<bool>> Config::managedCertInStorageNeedsRenewal(Ctx ctx, const Certificate& cert) {
  Result<CertificateResource> res = co_await loadCertResourceAnyIssuer(ctx, cert.Names.front());
  if (!res) co_return res.error();
  co_return managedCertNeedsRenewal(*res, false).needs_renewal;
}

Task<Result<Certificate>> Config::reloadManagedCertificate(Ctx ctx, const Certificate& old_cert) {
  logger().Info("reloading managed certificate", log::Strings("identifiers", old_cert.Names));
  Result<Certificate> cert = co_await loadManagedCertificate(ctx, old_cert.Names.front());
  if (!cert)
    co_return Errorf("loading managed certificate for %v from storage: %v", old_cert.Names, cert.error().message());
  // The old entry is replaced only once its successor is loaded; after a failed load it stays in
  // the cache.
  certCache_->replaceCertificate(old_cert, *cert);
  co_return cert;
}

}  // namespace ferni::morvane
