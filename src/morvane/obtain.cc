// Obtaining and renewing certificates: under the name's storage lock, with a
// new key and request, through the configured issuers in order.
#include <exception>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "morvane/async.h"
#include "morvane/config.h"
#include "morvane/storage_locks.h"

namespace ferni::morvane {

namespace crypto = lib::crypto;
namespace log = lib::log;
using lib::Errorf;

namespace {

// For "issue_cert" and "example.com" this gives "issue_cert_example.com". Obtaining and renewing
// use the same op, so they exclude each other for one name.
std::string lockKey(std::string_view op, std::string_view name) { return lib::Sprintf("%s_%s", op, name); }

// A non-null issuer is the mark of success; err is meaningful only without one.
struct IssuerOutcome {
  IssuedCertificate issued;
  std::shared_ptr<Issuer> issuer;
  Error err;               // the last issuer's failure when none succeeded
  std::vector<std::string> tried;
};

// Asks each issuer in turn until one issues a certificate for csr.
Task<IssuerOutcome> tryIssuers(Ctx ctx, const std::vector<std::shared_ptr<Issuer>>& issuers,
                               const crypto::CertificateRequest& csr, const std::string& name,
                               const log::Logger& logger) {
  // The issuer list must not be empty: the result would then have neither an issuer nor an error.
  // obtainCert and renewCert check this before they start.
  IssuerOutcome out;
  for (size_t i = 0; i < issuers.size(); i++) {
    const std::string issuer_key = issuers[i]->IssuerKey();
    out.tried.push_back(issuer_key);
    logger.Debug(lib::Sprintf("trying issuer %d/%d", i + 1, issuers.size()), log::String("issuer", issuer_key));
    Result<IssuedCertificate> issued = co_await issuers[i]->Issue(ctx, csr);
    if (issued) {
      out.issued = std::move(*issued);
      out.issuer = issuers[i];
      // Clears what an earlier issuer left: if the first fails and the second succeeds, the
      // outcome carries no error.
      out.err = Error();
      co_return out;
    }
    // Each failure replaces the one before, so the caller sees only the last; the earlier ones are
    // in the log.
    out.err = issued.error();
    logger.Error("could not get certificate from issuer", log::String("identifier", name),
                 log::String("issuer", issuer_key), log::Err(out.err));
  }
  co_return out;
}

// The resource that an issuance leaves: issuer data that is not valid JSON
// is logged and dropped rather than failing a certificate already issued.
CertificateResource newResource(const crypto::CertificateRequest& csr, IssuedCertificate issued, std::string key_pem,
                                const std::string& issuer_key, const log::Logger& logger) {
  CertificateResource res;
  // The names are taken from the request, so the resource records what the issuer was asked for.
  res.SANs = namesFromCSR(csr);
  res.CertificatePEM = std::move(issued.Certificate);
  res.PrivateKeyPEM = std::move(key_pem);
  res.IssuerData = std::move(issued.Metadata);
  res.issuerKey = issuer_key;
  // The encoding is only a trial here and its text is not kept; it shows in time whether the
  // metadata can be written with the certificate.
  if (Result<std::string> meta = encodeCertResourceMeta(res); !meta) {
    logger.Error("unable to encode certificate metadata", log::Err(meta.error()));
    res.IssuerData.clear();
  }
  return res;
}

// Runs op while holding the name's issuance lock, which is released however
// op ends.
Task<Error> withIssuanceLock(Ctx ctx, std::shared_ptr<Storage> storage, const std::string& name,
                             const log::Logger& logger, std::function<Task<Error>()> op) {
  // The key depends only on the name, so work on different names does not wait for each other. If
  // the lock cannot be had, op does not run.
  const std::string lock_key = lockKey("issue_cert", name);
  logger.Info("acquiring lock", log::String("identifier", name));
  if (Error err = co_await acquireLock(ctx, storage, lock_key))
    co_return Errorf("unable to acquire lock '%s': %v", lock_key, err);
  logger.Info("lock acquired", log::String("identifier", name));

  Error result;
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and rethrown
  // only after the release below has been awaited.
  std::exception_ptr failure;
  try {
    result = co_await op();
  } catch (...) {
    failure = std::current_exception();
  }
  logger.Info("releasing lock", log::String("identifier", name));
  // A failed release is logged but does not change the outcome: a certificate that op has already
  // saved still counts as a success.
  if (Error err = co_await releaseLock(ctx, storage, lock_key)) {
    logger.Error("unable to unlock", log::String("identifier", name), log::String("lock_key", lock_key),
                 log::Err(err));
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

// For obtaining, the last argument chooses between one attempt (true) and doWithRetry (false).
Task<Error> Config::ObtainCertSync(Ctx ctx, std::string name) { co_return co_await obtainCert(ctx, name, true); }
Task<Error> Config::ObtainCertAsync(Ctx ctx, std::string name) { co_return co_await obtainCert(ctx, name, false); }
// Here the flags after force are retry and interactive: the Sync form makes one attempt and the
// Async form retries.
Task<Error> Config::RenewCertSync(Ctx ctx, std::string name, bool force) {
  co_return co_await renewCert(ctx, name, force, false, true);
}
Task<Error> Config::RenewCertAsync(Ctx ctx, std::string name, bool force) {
  co_return co_await renewCert(ctx, name, force, true, false);
}

Result<crypto::CertificateRequest> Config::generateCSR(const crypto::PrivateKey& key,
                                                       const std::vector<std::string>& names) const {
  crypto::CertificateRequestTemplate tmpl;
  for (const std::string& name : names) {
    Result<std::string> ascii = asciiName(name);
    if (!ascii) return Errorf("converting identifier '%s' to ASCII: %v", name, ascii.error());
    if (lib::net::ParseIP(*ascii)) {
      tmpl.sans.ip_addresses.push_back(*ascii);
    } else if (lib::Contains(*ascii, "@")) {
      tmpl.sans.email_addresses.push_back(*ascii);
    } else if (lib::Contains(*ascii, "/")) {
      tmpl.sans.uris.push_back(*ascii);
    } else {
      tmpl.sans.dns_names.push_back(*ascii);
    }
  }
  // The template gets alternative names only, which is why the common name is logged as empty.
  logger().Debug("created CSR", log::Strings("identifiers", names), log::Strings("san_dns_names", tmpl.sans.dns_names),
                 log::Strings("san_emails", tmpl.sans.email_addresses), log::String("common_name", ""),
                 log::Int("extra_extensions", 0));
  return crypto::CreateCertificateRequest(tmpl, key);
}

// Makes a new key on every call and returns the key of the issuer that succeeded. Storage is not
// written before an issuer has delivered, so a failure up to then leaves an existing certificate
// as it was. Until the save, the private key exists only in this coroutine, so a failed save means
// starting over with a new key. op is a view that must outlive the suspensions; both callers pass
// string literals.
Task<Result<std::string>> Config::issueAndSave(Ctx ctx, std::string name, log::Logger oplog, std::string_view op) {
  Result<crypto::PrivateKey> key = KeySource->GenerateKey();
  if (!key) co_return key.error();
  Result<std::string> key_pem = PEMEncodePrivateKey(*key);
  if (!key_pem) co_return key_pem.error();
  Result<crypto::CertificateRequest> csr = generateCSR(*key, {name});
  if (!csr) co_return csr.error();

  // tryIssuers takes the list, the request and the name by reference; they stay valid because the
  // call is awaited within the same expression.
  IssuerOutcome outcome = co_await tryIssuers(ctx, issuers(), *csr, name, oplog);
  if (!outcome.issuer) co_return Errorf("[%s] %s: %w", name, op, outcome.err);

  std::string issuer_key = outcome.issuer->IssuerKey();
  CertificateResource res = newResource(*csr, std::move(outcome.issued), std::move(*key_pem), issuer_key, oplog);
  if (Error err = co_await saveCertResource(ctx, *outcome.issuer, std::move(res)))
    co_return Errorf("[%s] %s: saving assets: %v", name, op, err);
  co_return issuer_key;
}

// Checks storage before locking to spare the lock when there is nothing to do. obtainOnce repeats
// the check, because another process may have obtained the certificate while this one waited.
Task<Error> Config::obtainCert(Ctx ctx, std::string name, bool interactive) {
  if (issuers().empty())
    co_return Error("no issuers configured; impossible to obtain or check for existing certificate in storage");
  const log::Logger oplog = logger().Named("obtain");
  if (co_await storageHasCertResourcesAnyIssuer(ctx, name)) co_return Error();
  if (Error err = co_await checkStorage(ctx))
    co_return Errorf("failed storage check: %v - storage is probably misconfigured", err);

  // Holds a reference to the Config across the suspensions, so it cannot be destroyed while an
  // attempt runs.
  auto self = shared_from_this();
  co_return co_await withIssuanceLock(ctx, Storage, name, oplog, [&]() -> Task<Error> {
    auto attempt = [self, name, oplog](Ctx attempt_ctx) { return self->obtainOnce(attempt_ctx, name, oplog); };
    if (interactive) return attempt(ctx);
    // The retries run inside the locked operation, so the lock stays held through all attempts and
    // the pauses between them.
    return doWithRetry(ctx, oplog, attempt);
  });
}

// One attempt, run under the issuance lock. Finding the certificate in storage counts as success,
// so callers cannot take an empty Error as proof that a new one was issued.
Task<Error> Config::obtainOnce(Ctx ctx, std::string name, log::Logger oplog) {
  if (co_await storageHasCertResourcesAnyIssuer(ctx, name)) {
    oplog.Info("certificate already exists in storage", log::String("identifier", name));
    co_return Error();
  }
  oplog.Info("obtaining certificate", log::String("identifier", name));

  Result<std::string> issuer_key = co_await issueAndSave(ctx, name, oplog, "Obtain");
  if (!issuer_key) co_return issuer_key.error();
  oplog.Info("certificate obtained successfully", log::String("identifier", name), log::String("issuer", *issuer_key));
  co_return Error();
}

// force lets renewOnce issue even when the stored certificate is not due, and retry chooses
// between one attempt and doWithRetry. interactive matters only when the call turns into
// obtainCert.
Task<Error> Config::renewCert(Ctx ctx, std::string name, bool force, bool retry, bool interactive) {
  if (issuers().empty())
    co_return Error("no issuers configured; impossible to renew or check existing certificate in storage");
  const log::Logger oplog = logger().Named("renew");
  if (!co_await storageHasCertResourcesAnyIssuer(ctx, name)) {
    oplog.Info("certificate resources not found in storage for any configured issuer (issuer may have changed); "
             "obtaining a new certificate instead of renewing",
             log::String("identifier", name));
    // This hand-over happens before the lock is taken: obtainCert acquires the same lock key and
    // would otherwise wait for a lock its own caller holds.
    co_return co_await obtainCert(ctx, name, interactive);
  }
  if (Error err = co_await checkStorage(ctx))
    co_return Errorf("failed storage check: %v - storage is probably misconfigured", err);

  auto self = shared_from_this();
  co_return co_await withIssuanceLock(ctx, Storage, name, oplog, [&]() -> Task<Error> {
    auto attempt = [self, name, force, oplog](Ctx attempt_ctx) { return self->renewOnce(attempt_ctx, name, force, oplog); };
    if (!retry) return attempt(ctx);
    return doWithRetry(ctx, oplog, attempt);
  });
}

// Judges the certificate now in storage, not the one that made the caller ask. If two instances
// want to renew the same name, the second gets the lock after the first has saved, loads the new
// certificate, finds it not due and returns success without issuing again, unless force is set.
Task<Error> Config::renewOnce(Ctx ctx, std::string name, bool force, log::Logger oplog) {
  Result<CertificateResource> stored = co_await loadCertResourceAnyIssuer(ctx, name);
  if (!stored) co_return stored.error();
  const RenewalCheck check = managedCertNeedsRenewal(*stored, false);
  if (!check.needs_renewal) {
    if (!force) {
      oplog.Info("certificate appears to have been renewed already", log::String("identifier", name),
               log::Duration("remaining", check.remaining));
      co_return Error();
    }
    oplog.Info("certificate does not need to be renewed, but renewal is being forced", log::String("identifier", name),
             log::Duration("remaining", check.remaining));
  }
  oplog.Info("renewing certificate", log::String("identifier", name), log::Duration("remaining", check.remaining));

  // Renewal is a full issuance with a new key; the stored certificate is used only for the
  // decision above.
  Result<std::string> issuer_key = co_await issueAndSave(ctx, name, oplog, "Renew");
  if (!issuer_key) co_return issuer_key.error();
  oplog.Info("certificate renewed successfully", log::String("identifier", name), log::String("issuer", *issuer_key));
  co_return Error();
}

}  // namespace ferni::morvane
