/*
 * Tests Config end to end against an in-memory storage and a test CA. Every configuration a test
 * makes gets its own cache but shares the storage and, by default, the CA, so two of them act like
 * two instances of a service. The CA's count of issued certificates shows whether one was newly
 * made or found in storage, and chain hashes show whether a cached one was replaced.
 */
#include "morvane/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "morvane/test_issuer.h"
#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using testing::LogCapture;
using testing::MemoryStorage;
using testing::TaskRunner;
using testing::TestCAIssuer;

// Waits up to 10 s for cond.
bool Eventually(const std::function<bool()>& cond) {
  // 1000 waits of 10 ms make the 10 s; the check after the loop covers the last wait.
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : storage_(std::make_shared<MemoryStorage>()), ca_(std::make_shared<TestCAIssuer>()) {}
  ~ConfigTest() override {
    // The caches hold a pointer to the runtime in run_, so they are stopped while it still exists.
    for (auto& c : caches_) c->Stop();
  }

  // A new cache with one configuration over the shared storage.
  std::shared_ptr<Config> MakeConfig(std::vector<std::shared_ptr<Issuer>> issuers) {
    // The cache's lookup must not keep its Config alive: the Config holds the cache.
    auto holder = std::make_shared<std::weak_ptr<Config>>();
    CacheOptions opts;
    // New insists on this callback before there is a Config, so it reads a holder that is filled
    // once New returns; until then it gives null.
    opts.GetConfigForCert = [holder](const Certificate&) -> Result<std::shared_ptr<Config>> { return holder->lock(); };
    opts.runtime = &run_.runtime();
    opts.Logger = log_.logger();
    caches_.push_back(NewCache(std::move(opts)));
    Config tmpl;
    tmpl.Storage = storage_;
    tmpl.Issuers = std::move(issuers);
    tmpl.Logger = log_.logger();
    configs_.push_back(New(caches_.back(), std::move(tmpl)));
    *holder = configs_.back();
    return configs_.back();
  }
  std::shared_ptr<Config> MakeConfig() { return MakeConfig({ca_}); }

  Error ManageSync(Config& cfg, std::vector<std::string> names) { return run_.Run(cfg.ManageSync(ctx_, names)); }
  Result<CertifiedKeyPtr> Handshake(Config& cfg, std::string server_name) {
    lib::tls::ClientHelloInfo hello;
    hello.server_name = std::move(server_name);
    return run_.RunFn([&] { return cfg.GetCertificate(hello); });
  }
  static std::string CachedHash(Config& cfg, std::string_view name) {
    std::vector<Certificate> certs = cfg.cache()->getAllMatchingCerts(name);
    return certs.empty() ? std::string() : certs.front().hash;
  }

  // Stays the first member: members are destroyed in reverse order, so the runtime outlives the
  // caches and configs that use it.
  TaskRunner run_;
  LogCapture log_;
  Ctx ctx_;
  std::shared_ptr<MemoryStorage> storage_;
  std::shared_ptr<TestCAIssuer> ca_;
  std::vector<std::shared_ptr<Cache>> caches_;
  std::vector<std::shared_ptr<Config>> configs_;
};

TEST_F(ConfigTest, ObtainsStoresUnderTheKeyLayoutAndLoadsInsteadOfIssuingAgain) {
  std::shared_ptr<Config> cfg = MakeConfig();
  // Spaces and capitals go in; the storage keys and names checked below are all a.test.
  ASSERT_FALSE(ManageSync(*cfg, {" A.Test "}));
  EXPECT_EQ(ca_->Issued(), 1);
  EXPECT_TRUE(storage_->Locks().empty());

  std::map<std::string, std::string> stored = storage_->Values();
  EXPECT_TRUE(stored.count("certificates/test-ca/a.test/a.test.key"));
  EXPECT_EQ(stored["certificates/test-ca/a.test/a.test.json"],
            "{\n\t\"sans\": [\n\t\t\"a.test\"\n\t],\n\t\"issuer_data\": {\n\t\t\"ca\": \"test\"\n\t}\n}");
  Result<std::vector<lib::crypto::Certificate>> chain =
      parseCertsFromPEMBundle(stored["certificates/test-ca/a.test/a.test.crt"]);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->front().SANs().dns_names, std::vector<std::string>{"a.test"});

  std::vector<Certificate> cached = cfg->cache()->getAllMatchingCerts("a.test");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached[0].managed);
  EXPECT_EQ(cached[0].issuerKey, "test-ca");
  EXPECT_TRUE(cached[0].Leaf().Equal(chain->front()));

  // Another instance sharing the storage finds the certificate there.
  std::shared_ptr<Config> other = MakeConfig();
  // This instance's cache starts empty, so the pair has to come from storage, and the issued count
  // below stays at 1.
  Result<std::vector<CertifiedKeyPtr>> creds = run_.Run(other->ClientCredentials(ctx_, {"a.test"}));
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_TRUE((*creds)[0]->Leaf().Equal(chain->front()));
  EXPECT_EQ(ca_->Issued(), 1);
}

TEST_F(ConfigTest, RenewsACertificateInItsRenewalWindow) {
  // A third of eleven hours is 3 h 40 min, so with one hour left the certificate is due from the
  // start.
  ca_->SetValidity(10 * lib::kHour, 11 * lib::kHour);  // one hour of eleven left
  std::shared_ptr<Config> first = MakeConfig();
  // A newly obtained certificate is cached without a renewal check, so the due one stays.
  ASSERT_FALSE(ManageSync(*first, {"a.test"}));
  const std::string due = CachedHash(*first, "a.test");

  ca_->SetValidity(lib::kHour, 90 * 24 * lib::kHour);
  std::shared_ptr<Config> cfg = MakeConfig();
  // The second configuration loads the due certificate from storage, renews it and swaps the cache
  // entry: two issued in all, one cached.
  ASSERT_FALSE(ManageSync(*cfg, {"a.test"}));
  EXPECT_EQ(ca_->Issued(), 2);
  const std::string renewed = CachedHash(*cfg, "a.test");
  EXPECT_NE(renewed, due);
  EXPECT_EQ(cfg->cache()->Size(), 1u);
  EXPECT_FALSE(cfg->certNeedsRenewal(cfg->cache()->getAllMatchingCerts("a.test")[0].Leaf(), false));
  EXPECT_NE(log_.Text().find("certificate is in configured renewal window based on expiration date"),
            std::string::npos);
}

TEST_F(ConfigTest, MaintenanceRenewsDueCertificatesAndReloadsOnesRenewedElsewhere) {
  ca_->SetValidity(10 * lib::kHour, 11 * lib::kHour);
  std::shared_ptr<Config> cfg = MakeConfig();
  ASSERT_FALSE(ManageSync(*cfg, {"a.test", "b.test"}));
  std::shared_ptr<Config> peer = MakeConfig();
  // Loading alone renews nothing, so the peer keeps the due copy of b.test.
  ASSERT_TRUE(run_.Run(peer->CacheManagedCertificate(ctx_, "b.test")).ok());
  ca_->SetValidity(lib::kHour, 90 * 24 * lib::kHour);

  const std::string old_a = CachedHash(*cfg, "a.test");
  const std::string old_b = CachedHash(*cfg, "b.test");
  ASSERT_FALSE(run_.Run(cfg->cache()->RenewManagedCertificates(ctx_)));
  // Renewals may still be running when the call returns, hence the wait. Four issued are the first
  // two plus two renewals.
  ASSERT_TRUE(Eventually([&] {
    return ca_->Issued() == 4 && CachedHash(*cfg, "a.test") != old_a && CachedHash(*cfg, "b.test") != old_b;
  }));

  // The peer's copy is due, but storage already holds the renewal.
  ASSERT_FALSE(run_.Run(peer->cache()->RenewManagedCertificates(ctx_)));
  // Equal hashes and an unchanged count show a reload from storage, not a third certificate for
  // b.test.
  EXPECT_EQ(CachedHash(*peer, "b.test"), CachedHash(*cfg, "b.test"));
  EXPECT_EQ(ca_->Issued(), 4);
}

TEST_F(ConfigTest, ManageAsyncObtainsInTheBackground) {
  std::shared_ptr<Config> cfg = MakeConfig();
  cfg->ManageAsync(ctx_, {"a.test", "b.test"});
  EXPECT_TRUE(Eventually([&] { return cfg->cache()->Size() == 2; }));
  // A certificate is cached after it is issued, so with both cached the count is final.
  EXPECT_EQ(ca_->Issued(), 2);
}

TEST_F(ConfigTest, HandshakesGetTheCertificateForTheirName) {
  std::shared_ptr<Config> cfg = MakeConfig();
  ASSERT_FALSE(ManageSync(*cfg, {"a.test", "*.b.test"}));
  EXPECT_TRUE(storage_->Values().count("certificates/test-ca/wildcard_.b.test/wildcard_.b.test.crt"));

  Result<CertifiedKeyPtr> a = Handshake(*cfg, "A.test");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ((*a)->Leaf().SANs().dns_names, std::vector<std::string>{"a.test"});
  Result<CertifiedKeyPtr> wild = Handshake(*cfg, "x.b.test");
  ASSERT_TRUE(wild.ok()) << wild.error().message();
  EXPECT_EQ((*wild)->Leaf().SANs().dns_names, std::vector<std::string>{"*.b.test"});
  EXPECT_EQ(Handshake(*cfg, "c.test").error().message(), "no certificate available for 'c.test'");
  EXPECT_EQ(Handshake(*cfg, "").error().message(), "no certificate available for ''");
}

TEST_F(ConfigTest, FailuresNameTheCertificateAndReleaseTheLock) {
  // Without issuers the load fails with an error other than not-exist, so manageOne returns it and
  // does not try to obtain; ObtainCertSync is called directly to reach its own error.
  std::shared_ptr<Config> none = MakeConfig({});
  EXPECT_EQ(ManageSync(*none, {"a.test"}).message(), "a.test: caching certificate: no certificate resources found");
  EXPECT_EQ(run_.Run(none->ObtainCertSync(ctx_, "a.test")).message(),
            "no issuers configured; impossible to obtain or check for existing certificate in storage");

  ca_->SetFailure(Error("refused"));
  std::shared_ptr<Config> cfg = MakeConfig();
  // manageOne adds the name and "obtaining certificate"; the bracketed name and "Obtain" come from
  // the issuing step.
  EXPECT_EQ(ManageSync(*cfg, {"a.test"}).message(), "a.test: obtaining certificate: [a.test] Obtain: refused");
  EXPECT_TRUE(storage_->Locks().empty());
  EXPECT_NE(log_.Text().find("could not get certificate from issuer"), std::string::npos);
  EXPECT_FALSE(run_.Run(cfg->ClientCredentials(ctx_, {"a.test"})).ok());

  ca_->SetFailure(Error());
  // The issuer works again, but the metadata record cannot be stored; the failed save must then
  // leave no private key behind.
  storage_->Fail("Store", "certificates/test-ca/a.test/a.test.json");
  EXPECT_EQ(ManageSync(*cfg, {"a.test"}).message(),
            "a.test: obtaining certificate: [a.test] Obtain: saving assets: injected failure");
  EXPECT_FALSE(storage_->Values().count("certificates/test-ca/a.test/a.test.key"));
}

}  // namespace
}  // namespace ferni::morvane
