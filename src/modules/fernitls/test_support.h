// Shared by the tests of this folder: certificates made on the fly, PEM
// files, and a configuration generation with a TLS app.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "ferni/test_dirs.h"
#include "lib/base/files.h"
#include "lib/crypto/key_encoding.h"
#include "lib/crypto/test_util.h"
#include "lib/json/record.h"
#include "modules/fernitls/connpolicy.h"
#include "modules/fernitls/tls.h"

namespace ferni::fernitls::testing {

using lib::crypto::testing::Issued;

inline std::string CertPEM(const Issued& leaf, const std::vector<const Issued*>& chain = {}) {
  std::vector<lib::crypto::Certificate> certs{leaf.cert};
  for (const Issued* c : chain) certs.push_back(c->cert);
  return lib::crypto::EncodeCertificatesPEM(certs);
}
inline std::string KeyPEM(const Issued& issued) { return *lib::crypto::MarshalPrivateKeyPEM(issued.key); }

// One authority and leaves issued by it, made once per test program.
struct TestPKI {
  Issued root = lib::crypto::testing::MakeRoot("fernitls test root");
  Issued a = lib::crypto::testing::MakeLeaf(root, {"a.test"});
  Issued wild = lib::crypto::testing::MakeLeaf(root, {"*.wild.test"});
  Issued fallback = lib::crypto::testing::MakeLeaf(root, {"fallback.test"});
  Issued client = lib::crypto::testing::MakeLeaf(root, {"client.test"});
};
inline const TestPKI& PKI() {
  static const TestPKI* pki = new TestPKI;
  return *pki;
}

// A configuration with a TLS app decoded from JSON, in directories of its own.
class TLSAppTest : public ferni::testing::IsolatedDirsTest {
 protected:
  void TearDown() override {
    if (cancel_) cancel_(Error());
    cancel_ = nullptr;
    IsolatedDirsTest::TearDown();
  }

  // Writes a file in the test's directory; gives its path.
  std::string WriteFile(std::string_view name, std::string_view content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + std::string(name);
    EXPECT_FALSE(lib::WriteFile(path, content, mode));
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The certificate and key of issued written to files; the JSON of their
  // load_files pair.
  std::string FilePair(std::string_view name, const Issued& issued, std::string_view extra = "") {
    const std::string cert = WriteFile(std::string(name) + ".crt", CertPEM(issued, {&PKI().root}));
    const std::string key = WriteFile(std::string(name) + ".key", KeyPEM(issued));
    return lib::Sprintf(R"({"certificate":"%s","key":"%s"%s})", cert, key, extra);
  }

  // Starts a generation whose TLS app has this JSON; the app's error.
  Error ProvisionTLS(std::string_view tls_json) {
    if (cancel_) cancel_(Error());
    auto cfg = std::make_shared<Config>();
    cfg->apps_raw["tls"] = lib::json::RawJSON(std::string(tls_json));
    std::tie(ctx_, cancel_) = Context::NewContextWithCause(Context::Over(lib::async::Background(), cfg));
    Result<std::shared_ptr<Module>> app = ctx_.App("tls");
    if (!app) return app.error();
    tls_ = std::dynamic_pointer_cast<TLS>(*app);
    return {};
  }

  // Policies decoded from JSON and provisioned in the current generation.
  Result<ConnectionPolicies> Policies(std::string_view json) {
    ConnectionPolicies policies;
    if (Error err = lib::json::StrictUnmarshalJSON(json, policies)) return err;
    if (Error err = policies.Provision(ctx_)) return err;
    return policies;
  }

  Context ctx_;
  CancelCauseFunc cancel_;
  std::shared_ptr<TLS> tls_;
};

}  // namespace ferni::fernitls::testing
