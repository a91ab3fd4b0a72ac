/*
 * Exercises the cache through real certificates issued from a test root: option defaults,
 * eviction, tag merging, wildcard lookup and the check on a certificate's Config. The fixture
 * supplies the runtime and remembers the caches it makes, so that their maintenance tasks are
 * stopped before that runtime goes away. Certificates are compared by hash.
 */
#include "morvane/cache.h"

#include <gtest/gtest.h>


#include "lib/crypto/test_util.h"
#include "morvane/config.h"
#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

namespace crypto = lib::crypto;
using testing::TaskRunner;

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : root_(crypto::testing::MakeRoot("root")) {}
  // Stop waits for maintenance tasks that run on run_. The destructor body runs before members are
  // destroyed, so the runtime is still there.
  ~CacheTest() override {
    for (auto& c : caches_) c->Stop();
  }

  std::shared_ptr<Cache> MakeCache(int capacity = 0, ConfigGetter getter = nullptr) {
    CacheOptions opts;
    // The default lookup succeeds with a null Config, which satisfies the required callback for
    // tests that never look one up.
    opts.GetConfigForCert = getter ? getter : [](const Certificate&) -> Result<std::shared_ptr<Config>> {
      return std::shared_ptr<Config>();
    };
    opts.Capacity = capacity;
    opts.runtime = &run_.runtime();
    caches_.push_back(NewCache(std::move(opts)));
    return caches_.back();
  }

  // Goes through fillCertFromLeaf, so Names and hash are derived as in production; managed is set
  // by hand because it decides who may be evicted.
  Certificate Cert(std::vector<std::string> names, bool managed = true) {
    auto leaf = crypto::testing::MakeLeaf(root_, names);
    Certificate c = *fillCertFromLeaf(*lib::tls::CertifiedKey::New({leaf.cert}, leaf.key));
    c.managed = managed;
    return c;
  }

  static std::vector<std::string> Hashes(const std::vector<Certificate>& certs) {
    std::vector<std::string> out;
    for (const Certificate& c : certs) out.push_back(c.hash);
    return out;
  }

  TaskRunner run_;
  crypto::testing::Issued root_;
  std::vector<std::shared_ptr<Cache>> caches_;
};

TEST_F(CacheTest, OptionsGetDefaultsAndNeedAConfigLookup) {
  CacheOptions opts;
  opts.runtime = &run_.runtime();
  // The fixture runs loop threads: the child must start afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The callback check comes before the runtime check and before any task is spawned, so this
  // message is the one expected.
  EXPECT_DEATH(NewCache(opts), "panic: cache must be initialized with a GetConfigForCert callback");

  // A negative capacity is stored as 0, meaning no limit, and the unset interval becomes ten
  // minutes.
  std::shared_ptr<Cache> cache = MakeCache(-5);
  EXPECT_EQ(cache->options().RenewCheckInterval, 10 * lib::kMinute);
  EXPECT_EQ(cache->options().Capacity, 0);
}

TEST_F(CacheTest, FullCacheEvictsOnlyManagedCertificates) {
  std::shared_ptr<Cache> managed = MakeCache(2);
  managed->cacheCertificate(Cert({"a.test"}));
  managed->cacheCertificate(Cert({"b.test"}));
  Certificate third = Cert({"c.test"});
  managed->cacheCertificate(third);
  // Both entries are managed, so any random start finds a victim. Eviction happens before the
  // insert, so the newcomer itself can't be chosen.
  EXPECT_EQ(managed->Size(), 2u);
  EXPECT_EQ(Hashes(managed->getAllMatchingCerts("c.test")), std::vector<std::string>{third.hash});

  std::shared_ptr<Cache> unmanaged = MakeCache(2);
  unmanaged->cacheCertificate(Cert({"a.test"}, false));
  unmanaged->cacheCertificate(Cert({"b.test"}, false));
  unmanaged->cacheCertificate(Cert({"c.test"}, false));
  // Nothing here may be evicted, so the size goes past the capacity of 2.
  EXPECT_EQ(unmanaged->Size(), 3u);
}

TEST_F(CacheTest, CachingAgainOnlyAddsMissingTags) {
  std::shared_ptr<Cache> cache = MakeCache();
  Certificate cert = Cert({"a.test"}, false);
  cert.Tags = {"x", "y"};
  cache->cacheCertificate(cert);
  Certificate again = cert;
  // Overlaps on y, so just z should be appended; the changed issuerKey must be ignored.
  again.Tags = {"y", "z"};
  again.issuerKey = "other";
  cache->cacheCertificate(again);
  // A repeat without tags must leave the merged list as it is.
  again.Tags.clear();
  cache->cacheCertificate(again);

  std::vector<Certificate> cached = cache->getAllMatchingCerts("a.test");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].Tags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(cached[0].issuerKey, "");
}

TEST_F(CacheTest, LookupsCoverWildcardFormsAndForgetRemovedNames) {
  std::shared_ptr<Cache> cache = MakeCache();
  Certificate exact = Cert({"sub.example.com"});
  Certificate wildcard = Cert({"*.example.com"});
  Certificate all = Cert({"*.*.*"});
  // Inserted in the reverse of the expected order, which shows that results follow the name forms
  // and not the insertion order.
  for (const Certificate& c : {all, wildcard, exact}) cache->cacheCertificate(c);

  EXPECT_EQ(Hashes(cache->AllMatchingCertificates("sub.example.com")),
            (std::vector<std::string>{exact.hash, wildcard.hash, all.hash}));
  EXPECT_EQ(nameAndWildcards("a.b.c"), (std::vector<std::string>{"a.b.c", "*.b.c", "*.*.c", "*.*.*"}));

  // The unknown hash must be skipped without disturbing the other two entries.
  const std::string hashes[] = {exact.hash, "not cached"};
  cache->Remove(hashes);
  EXPECT_TRUE(cache->getAllMatchingCerts("sub.example.com").empty());
  EXPECT_EQ(cache->Size(), 2u);
}

TEST_F(CacheTest, ConfigOfACertificateMustBeBoundToThisCache) {
  std::shared_ptr<Cache> other = MakeCache();
  // Bound to the other cache, so the lookup succeeds but the address comparison in getConfig must
  // reject it.
  std::shared_ptr<Config> foreign = New(other, Config{});
  std::shared_ptr<Cache> cache =
      MakeCache(0, [&](const Certificate&) -> Result<std::shared_ptr<Config>> { return foreign; });
  Result<std::shared_ptr<Config>> cfg = cache->getConfig(Cert({"a.test"}));
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.error().message().starts_with("config returned for certificate [a.test] is not nil and points to "
                                                "different cache"))
      << cfg.error().message();
}

}  // namespace
}  // namespace ferni::morvane
