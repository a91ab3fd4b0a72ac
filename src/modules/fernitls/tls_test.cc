#include "modules/fernitls/tls.h"

#include <gtest/gtest.h>

#include "ferni/lifecycle.h"
#include "lib/base/format.h"
#include "modules/fernitls/cert_cache.h"
#include "modules/fernitls/test_support.h"

namespace ferni::fernitls {
namespace {

// The events app lives in a later group; the TLS app only needs one to
// exist. (Registered here once for every test of this program.)
class StandInEvents final : public Module, public ferni::App {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<StandInEvents>("events"); }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
};
FERNI_JSON_FIELDS(StandInEvents);
FERNI_REGISTER_MODULE(StandInEvents);

using testing::PKI;

class TLSApp : public testing::TLSAppTest {};

TEST_F(TLSApp, CacheCapacity) {
  struct Case {
    std::string cache;
    int capacity;
  };
  // Each cache text starts with a comma because it is appended after the resolvers member. The
  // absent object and the explicit 0 must both end up at the default.
  for (const Case& c : {Case{"", 10000}, Case{R"(,"cache":{"capacity":0})", 10000}, Case{R"(,"cache":{"capacity":7})", 7}}) {
    // ProvisionTLS cancels the previous generation first, so the capacity checked below has to
    // come from this case's JSON.
    ASSERT_FALSE(ProvisionTLS(R"({"resolvers":["1.1.1.1"])" + c.cache + "}")) << c.cache;
    ASSERT_TRUE(certCache()) << c.cache;
    EXPECT_EQ(certCache()->options().Capacity, c.capacity) << c.cache;
  }
  // Provision alone would turn -1 into the default; the message is the one from Validate, so this
  // also shows that getting the app validates it.
  Error err = ProvisionTLS(R"({"cache":{"capacity":-1}})");
  EXPECT_NE(err.message().find("cache capacity must be >= 0"), std::string::npos) << err.message();
}

// Messages are matched as substrings, since the callers put their own context in front. The case
// with both 'ask' and 'permission' must report the conflict and not that on-demand TLS is
// unavailable.
TEST_F(TLSApp, WhatThisBuildLacksFailsProvisioning) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"automation":{"policies":[{"subjects":["a.test"]}]}})", "certificate automation policies are not available"},
      {R"({"automation":{"on_demand":{"ask":"http://localhost/ask"}}})", "on-demand TLS is not available"},
      {R"({"automation":{"on_demand":{"ask":"http://x","permission":{"module":"http"}}}})",
       "on-demand TLS config conflict: both 'ask' endpoint and a 'permission' module are specified"},
      {R"({"automation":{"ocsp_interval":"1h"}})", "OCSP stapling ('ocsp_interval') is not available"},
      {R"({"automation":{"storage_clean_interval":"1h"}})", "storage cleaning ('storage_clean_interval') is not available"},
      {R"({"session_tickets":{"disabled":true}})", "session ticket key rotation ('session_tickets') is not available"},
      {R"({"encrypted_client_hello":{"configs":[]}})", "encrypted ClientHello ('encrypted_client_hello') is not available"},
      {R"({"dns":{"name":"x"}})", "DNS provider modules are not available"},
      {R"({"certificates":{"load_storage":{"pairs":[]}}})", "the 'load_storage' certificate loader is not available"},
      {R"({"certificates":{"automate":["a.test"]}})", "managing certificates ('automate') is not available"},
      // a string instead of a list is refused by the decoder
      {R"({"certificates":{"automate":"a.test"}})", "cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    Error err = ProvisionTLS(c.json);
    EXPECT_NE(err.message().find(c.message), std::string::npos) << c.json << "\n" << err.message();
  }
  // Turned off, storage cleaning is not asked for; an empty automate list
  // asks for nothing either.
  EXPECT_FALSE(ProvisionTLS(R"({"disable_storage_clean":true,"automation":{"storage_clean_interval":"1h"}})"));
  // The automate module is really loaded here, but it adds no names, so loadCertificateModules
  // lets it pass.
  EXPECT_FALSE(ProvisionTLS(R"({"certificates":{"automate":[]}})"));
}

TEST_F(TLSApp, LoadedCertificatesAreCachedWithTheirTags) {
  // Marshal supplies the quotes and escapes the line breaks of the PEM text, which is why the
  // format has a bare %s for both values.
  const std::string pem = lib::Sprintf(
      R"({"certificate":%s,"key":%s,"tags":["inline"]})", *lib::json::Marshal(testing::CertPEM(PKI().wild)),
      *lib::json::Marshal(testing::KeyPEM(PKI().wild)));
  ASSERT_FALSE(ProvisionTLS(R"({"certificates":{"load_files":[)" + FilePair("a", PKI().a, R"(,"tags":["t1","t2"])") +
                            R"(],"load_pem":[)" + pem + "]}}"));
  // One certificate from each of the two loaders.
  EXPECT_EQ(tls_->loadedHashes().size(), 2u);
  std::vector<morvane::Certificate> a = certCache()->AllMatchingCertificates("a.test");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].managed);
  EXPECT_EQ(a[0].Tags, (std::vector<std::string>{"t1", "t2"}));
  // FilePair writes the root after the leaf into the .crt file, so the chain has two certificates.
  EXPECT_EQ(a[0].tls->Chain().size(), 2u);
  // The certificate names *.wild.test, so a name one label below must find it.
  std::vector<morvane::Certificate> wild = certCache()->AllMatchingCertificates("x.wild.test");
  ASSERT_EQ(wild.size(), 1u);
  EXPECT_EQ(wild[0].Tags, std::vector<std::string>{"inline"});

  // The missing file has to fail provisioning with its path in the message, not be skipped.
  Error err = ProvisionTLS(R"({"certificates":{"load_files":[{"certificate":"/nonexistent.crt","key":"k"}]}})");
  EXPECT_NE(err.message().find("provision tls: loading certificates: open /nonexistent.crt: no such file"),
            std::string::npos)
      << err.message();
}

// Through real configuration changes: a reload keeps what the new
// configuration loads too, takes out the rest, and a configuration without
// a TLS app drops the cache.
TEST_F(TLSApp, ReloadsKeepSharedCertificates) {
  // Load takes a whole configuration document, so the pairs are wrapped in the apps object as
  // well.
  auto doc = [&](const std::string& pairs) {
    return R"({"admin":{"disabled":true},"apps":{"tls":{"certificates":{"load_files":[)" + pairs + "]}}}}";
  };
  // Written once and named by both documents, so the second load finds the same certificate for
  // a.test and gets the same hash.
  const std::string a = FilePair("a", PKI().a), wild = FilePair("wild", PKI().wild);
  ASSERT_FALSE(Load(doc(a + "," + wild), false));
  // Holding this reference keeps the cache alive, so no replacement could have its address and the
  // comparison after the reload proves it is the same object.
  std::shared_ptr<morvane::Cache> cache = certCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->Size(), 2u);

  ASSERT_FALSE(Load(doc(a), false));
  EXPECT_EQ(certCache(), cache) << "the cache outlives a reload";
  // Cleanup of the first generation finds a's hash in the second one's loaded_ and removes only
  // the wildcard certificate. It must have run by the time Load returns.
  EXPECT_EQ(cache->AllMatchingCertificates("a.test").size(), 1u);
  EXPECT_TRUE(cache->AllMatchingCertificates("x.wild.test").empty());

  ASSERT_FALSE(Load(R"({"admin":{"disabled":true},"apps":{}})", false));
  // Only the process-wide pointer is gone; the local one still holds the object.
  EXPECT_FALSE(certCache());
}

}  // namespace
}  // namespace ferni::fernitls
