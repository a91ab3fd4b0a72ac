/*
 * Builds a Config from a template and brings names under management. manageOne is the centre: it
 * looks in the cache, then in storage, and turns to the issuers when storage has nothing; a stored
 * certificate is renewed if certNeedsRenewal finds it due. Issuing and renewing put their result
 * in storage, so a load into the cache follows each. In the sync form the caller waits for this;
 * in the async form a job on the cache's runtime does it. New must come first, as the methods use
 * the cache and defaults it sets without checking them.
 */
#include "morvane/config.h"

#include <cstring>

#include "lib/base/format.h"
#include "lib/base/panic.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/time/clock.h"
#include "morvane/async.h"
#include "morvane/default_config.h"
#include "morvane/filestorage.h"
#include "morvane/keybuilder.h"

namespace ferni::morvane {

namespace log = lib::log;
using lib::Errorf;

std::shared_ptr<Config> New(std::shared_ptr<Cache> cache, Config tmpl) {
  if (!cache) lib::Panic("a certificate cache is required");
  if (!cache->options().GetConfigForCert) lib::Panic("cache must have GetConfigForCert set in its options");
  auto cfg = std::make_shared<Config>(std::move(tmpl));
  if (!cfg->Issuers) cfg->Issuers.emplace();
  if (cfg->RenewalWindowRatio == 0) cfg->RenewalWindowRatio = 1.0 / 3;
  if (!cfg->KeySource) cfg->KeySource = std::make_shared<StandardKeyGenerator>("p256");
  if (!cfg->Storage) cfg->Storage = DefaultStorage();
  if (!cfg->Storage) cfg->Storage = std::make_shared<FileStorage>(dataDir());
  if (!cfg->Logger) cfg->Logger = log::Log();
  cfg->certCache_ = std::move(cache);
  return cfg;
}

std::string normalizedName(std::string_view name) { return lib::ToLowerASCII(lib::TrimSpace(name)); }

void Config::ManageAsync(Ctx ctx, const std::vector<std::string>& names) {
  auto self = shared_from_this();
  for (const std::string& raw : names) {
    // The task gets self, ctx and name as parameters, not captures: a coroutine keeps parameters
    // in its own frame, while captures live in the closure, which dies at the end of this
    // statement. Holding self keeps the Config alive until the task ends.
    std::string name = normalizedName(raw);
    (void)certCache_->runtime().Spawn([](std::shared_ptr<Config> cfg, Ctx ctx, std::string name) -> Task<void> {
      if (Error err = co_await cfg->manageOne(ctx, name, true))
        cfg->logger().Error("initiating certificate management", log::String("subject", name), log::Err(err));
    }(self, ctx, std::move(name)));
  }
}

Task<Error> Config::ManageSync(Ctx ctx, std::vector<std::string> names) {
  co_return co_await manageAll(std::move(ctx), std::move(names), false);
}

Task<Error> Config::manageAll(Ctx ctx, std::vector<std::string> names, bool async) {
  for (const std::string& raw : names) {
    // Names handled before a failure stay managed; those after it are not tried.
    if (Error err = co_await manageOne(ctx, normalizedName(raw), async)) co_return err;
  }
  co_return Error();
}

Task<Error> Config::manageOne(Ctx ctx, std::string name, bool async) {
  for (const Certificate& cached : certCache_->getAllMatchingCerts(name))
    if (cached.managed) co_return Error();

  Result<Certificate> cert = co_await CacheManagedCertificate(ctx, name);
  // Only a missing certificate leads on to issuance. Any other load error is returned, so a
  // storage fault does not cause a needless request to an issuer.
  if (!cert && !lib::Is(cert.error(), lib::ErrNotExist()))
    co_return Errorf("%s: caching certificate: %v", name, cert.error());

  auto self = shared_from_this();
  if (!cert) {
    auto obtain = [self, ctx, name, async]() -> Task<Error> {
      // (one co_await per statement: the compiler mishandles them inside ?:)
      Task<Error> obtaining = async ? self->ObtainCertAsync(ctx, name) : self->ObtainCertSync(ctx, name);
      Error err = co_await std::move(obtaining);
      if (err) co_return Errorf("%s: obtaining certificate: %w", name, err);
      // Obtaining leaves the certificate in storage; this load is what lets handshakes find it.
      Result<Certificate> cached = co_await self->CacheManagedCertificate(ctx, name);
      if (!cached) co_return Errorf("%s: caching certificate after obtaining it: %v", name, cached.error());
      co_return Error();
    };
    if (!async) co_return co_await obtain();
    submitJob(certCache_->runtime(), logger(), "", std::move(obtain));
    co_return Error();
  }

  if (!async) co_return co_await renewIfNeeded(ctx, name, std::move(*cert), false);
  submitJob(certCache_->runtime(), logger(), "renew_" + name,
            [self, ctx, name, c = std::move(*cert)]() { return self->renewIfNeeded(ctx, name, c, true); });
  co_return Error();
}

Task<Error> Config::renewIfNeeded(Ctx ctx, std::string name, Certificate cert, bool async) {
  if (!certNeedsRenewal(cert.Leaf(), true)) co_return Error();
  Task<Error> renewing = async ? RenewCertAsync(ctx, name, false) : RenewCertSync(ctx, name, false);
  Error err = co_await std::move(renewing);
  if (err) co_return Errorf("%s: renewing certificate: %w", name, err);
  Result<Certificate> reloaded = co_await reloadManagedCertificate(ctx, cert);
  if (!reloaded) co_return Errorf("%s: reloading renewed certificate into memory: %v", name, reloaded.error());
  co_return Error();
}

Task<Result<std::vector<CertifiedKeyPtr>>> Config::ClientCredentials(Ctx ctx, std::vector<std::string> names) {
  // Managing first gets missing certificates into storage. The pairs are then built from the
  // stored PEM, not taken from the cache; the i-th result belongs to the i-th name, and one
  // failure gives up the whole list.
  if (Error err = co_await manageAll(ctx, names, false)) co_return err;
  std::vector<CertifiedKeyPtr> creds;
  creds.reserve(names.size());
  for (const std::string& name : names) {
    Result<CertificateResource> res = co_await loadCertResourceAnyIssuer(ctx, name);
    if (!res) co_return res.error();
    Result<CertifiedKeyPtr> pair = lib::tls::CertifiedKey::FromPEM(res->CertificatePEM, res->PrivateKeyPEM);
    if (!pair) co_return pair.error();
    creds.push_back(std::move(*pair));
  }
  co_return creds;
}

bool Config::certNeedsRenewal(const lib::crypto::Certificate& leaf, bool emit_logs) const {
  // No leaf means nothing to judge, so the answer is no; a stored chain that fails to parse gets
  // the opposite answer in managedCertNeedsRenewal.
  if (!leaf) {
    if (emit_logs) logger().Error("cannot check if nil leaf cert needs renewal");
    return false;
  }
  const lib::Duration interval = certCache_->renewCheckInterval();
  const lib::Time expiration = expiresAt(leaf);
  const log::Logger logger =
      emit_logs ? this->logger().With(log::Strings("subjects", leaf.SANs().dns_names),
                                      log::Time("expiration", expiration),
                                      log::Duration("renew_check_interval", interval))
                : log::Logger();
  const lib::Duration remaining = expiration.Sub(lib::Now());
  // With a ratio of 1/3, a 90-day certificate is due once less than 30 days are left.
  if (currentlyInRenewalWindow(leaf.NotBefore(), expiration, RenewalWindowRatio)) {
    logger.Info("certificate is in configured renewal window based on expiration date",
                log::Duration("remaining", remaining));
    return true;
  }
  // A floor for small ratios and short lifetimes. With a ratio of 0.01, a 90-day certificate is
  // still due at 1.8 days, 2% of its life. With a check interval of 10 minutes, less than 50
  // minutes left is enough, which leaves several checks in which to renew. An expired certificate
  // has negative time left and so is due too.
  if (currentlyInRenewalWindow(leaf.NotBefore(), expiration, 1.0 / 50) ||
      remaining < lib::Duration(5 * interval.Nanoseconds())) {
    logger.Warn("certificate is in emergency renewal window; expiration imminent",
                log::Duration("remaining", remaining));
    return true;
  }
  return false;
}

Config::RenewalCheck Config::managedCertNeedsRenewal(const CertificateResource& res, bool emit_logs) const {
  Result<std::vector<lib::crypto::Certificate>> certs = parseCertsFromPEMBundle(res.CertificatePEM);
  // The default RenewalCheck has needs_renewal set, so an unreadable chain counts as due.
  if (!certs) return {};
  RenewalCheck check;
  check.leaf = certs->front();
  check.remaining = expiresAt(check.leaf).Sub(lib::Now());
  check.needs_renewal = certNeedsRenewal(check.leaf, emit_logs);
  return check;
}

Task<Error> Config::checkStorage(Ctx ctx) {
  constexpr size_t kTestSize = 10240;
  const std::string key = "rw_test_" + std::to_string(lib::FastRandUint64() >> 1);
  std::string value(kTestSize, '\0');
  // Each pass writes 8 bytes, so kTestSize must be a multiple of 8: 10240 takes 1280 passes and
  // ends exactly at the buffer's end.
  for (size_t i = 0; i < kTestSize; i += 8) {
    const uint64_t r = lib::FastRandUint64();
    std::memcpy(value.data() + i, &r, 8);
  }
  if (Error err = co_await Storage->Store(ctx, key, value)) co_return err;

  Error result;
  Result<std::string> loaded = co_await Storage->Load(ctx, key);
  if (!loaded) {
    result = loaded.error();
  } else if (*loaded != value) {
    result = Errorf("load yielded different value than was stored; expected %d bytes, got %d bytes of differing "
                    "elements",
                    kTestSize, loaded->size());
  }
  // The delete must run even if ctx was cancelled meanwhile, or the test value would stay in
  // storage. Its error is returned only when load and compare went well, so the first failure
  // wins.
  if (Error err = co_await Storage->Delete(lib::async::WithoutCancel(ctx), key)) {
    logger().Error("deleting test key from storage", log::String("key", key), log::Err(err));
    if (!result) result = err;
  }
  co_return result;
}

Task<bool> Config::storageHasCertResources(Ctx ctx, const Issuer& issuer, std::string name) {
  const std::string issuer_key = issuer.IssuerKey();
  for (const std::string& key : {StorageKeys.SiteCert(issuer_key, name), StorageKeys.SitePrivateKey(issuer_key, name),
                                 StorageKeys.SiteMeta(issuer_key, name)}) {
    if (!co_await Storage->Exists(ctx, key)) co_return false;
  }
  co_return true;
}

Task<bool> Config::storageHasCertResourcesAnyIssuer(Ctx ctx, std::string name) {
  // Parts are not combined across issuers: a certificate under one and its key under another give
  // false.
  for (const std::shared_ptr<Issuer>& issuer : issuers())
    if (co_await storageHasCertResources(ctx, *issuer, name)) co_return true;
  co_return false;
}

}  // namespace ferni::morvane
