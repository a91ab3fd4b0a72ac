#include "modules/fernitls/loaders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/base/format.h"
#include "lib/crypto/pem.h"
#include "modules/fernitls/pem_bundle.h"
#include "modules/fernitls/test_support.h"

namespace ferni::fernitls {
namespace {

using testing::CertPEM;
using testing::KeyPEM;
using testing::PKI;

std::string pemBlock(std::string_view type, std::string_view der = "\x01\x02") {
  return lib::crypto::PemEncode(type, der);
}

// The DER of the named curve P-256, as an "EC PARAMETERS" block holds it.
constexpr std::string_view kP256Params{"\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10};

class Loaders : public testing::TLSAppTest {
 protected:
  template <class L>
  Result<std::vector<Certificate>> load(std::string_view json) {
    L loader;
    if (Error err = lib::json::StrictUnmarshalJSON(json, loader)) return err;
    if (Error err = loader.Provision(ctx_)) return err;
    return loader.LoadCertificates();
  }
  void SetUp() override {
    TLSAppTest::SetUp();
    ASSERT_FALSE(ProvisionTLS("{}"));
  }
};

std::string names(const std::vector<Certificate>& certs) {
  std::string out;
  for (const Certificate& c : certs) out += (out.empty() ? "" : ",") + c.certificate->Leaf().Subject().common_name;
  return out;
}

TEST_F(Loaders, Files) {
  setenv("FERNITLS_TEST_DIR", dir_.c_str(), 1);
  FilePair("a", PKI().a);
  Result<std::vector<Certificate>> certs =
      load<FileLoader>(R"([{"certificate":"{env.FERNITLS_TEST_DIR}/a.crt","key":"{env.FERNITLS_TEST_DIR}/a.key",)"
                       R"("format":"pem","tags":["{env.FERNITLS_TEST_DIR}","x"]}])");
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].certificate->Chain().size(), 2u);
  EXPECT_EQ((*certs)[0].Tags, (std::vector<std::string>{dir_, "x"}));

  struct Case {
    std::string key_pem;
    std::string format;
    std::string message;
  };
  const Case cases[] = {
      {KeyPEM(PKI().a), "PEM", "unrecognized certificate/key encoding format: PEM"},
      {pemBlock("ENCRYPTED PRIVATE KEY"), "", "encrypted private keys are not supported; please decrypt the key first"},
      // the legacy mark stands after the first 40 bytes: the key parser refuses it
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAQI=\n"
       "-----END RSA PRIVATE KEY-----\n",
       "", ""},
      {KeyPEM(PKI().wild), "", ""},  // not the certificate's key
  };
  for (const Case& c : cases) {
    const std::string key = WriteFile("k.key", c.key_pem);
    Result<std::vector<Certificate>> got = load<FileLoader>(
        lib::Sprintf(R"([{"certificate":"%s/a.crt","key":"%s","format":"%s"}])", dir_, key, c.format));
    ASSERT_FALSE(got) << c.key_pem;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // An unknown placeholder stays in the path.
  Result<std::vector<Certificate>> missing = load<FileLoader>(R"([{"certificate":"{nope}/a.crt","key":"k"}])");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(lib::Is(missing.error(), lib::ErrNotExist())) << missing.error().message();
  EXPECT_NE(missing.error().message().find("{nope}/a.crt"), std::string::npos);
}

TEST_F(Loaders, PEMTexts) {
  auto pair = [](const testing::Issued& cert, const testing::Issued& key) {
    return lib::Sprintf(R"({"certificate":%s,"key":%s})", *lib::json::Marshal("text before\n" + CertPEM(cert)),
                        *lib::json::Marshal(KeyPEM(key)));
  };
  Result<std::vector<Certificate>> certs = load<PEMLoader>("[" + pair(PKI().a, PKI().a) + "," + pair(PKI().wild, PKI().wild) + "]");
  ASSERT_TRUE(certs) << certs.error().message();
  EXPECT_EQ(names(*certs), "a.test,*.wild.test");

  Result<std::vector<Certificate>> broken = load<PEMLoader>("[" + pair(PKI().a, PKI().a) + "," + pair(PKI().a, PKI().wild) + "]");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("PEM pair 1: ", 0), 0u) << broken.error().message();
}

TEST(PEMBundle, Parsing) {
  const std::string cert = CertPEM(PKI().a), key = KeyPEM(PKI().a);
  const std::string sec1 = lib::crypto::PemEncode("EC PRIVATE KEY", *lib::crypto::MarshalSEC1PrivateKey(PKI().a.key));
  struct Case {
    std::string bundle;
    std::string error;  // empty: loads a.test
  };
  const Case cases[] = {
      {cert + key, ""},
      {key + cert, ""},
      {cert + key + KeyPEM(PKI().wild), ""},  // the first key counts
      {pemBlock("EC PARAMETERS", kP256Params) + sec1 + cert, ""},
      {pemBlock("EC PARAMETERS", kP256Params) + cert + sec1, "expected elliptic private key to immediately follow EC parameters"},
      {cert + key + pemBlock("PUBLIC KEY"), "unrecognized PEM block type: PUBLIC KEY"},
      {key, "failed to parse PEM data"},
      {cert, "no private key block found"},
      {cert + pemBlock("ENCRYPTED PRIVATE KEY"), "encrypted private keys are not supported; please decrypt the key first"},
      {CertPEM(PKI().wild) + key, "making X509 key pair: "},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<const lib::tls::CertifiedKey>> got = tlsCertFromCertAndKeyPEMBundle(c.bundle);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.bundle << got.error().message();
      EXPECT_EQ((*got)->Leaf().Subject().common_name, "a.test");
    } else {
      ASSERT_FALSE(got) << c.bundle;
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
  }
}

TEST_F(Loaders, Folders) {
  namespace fs = std::filesystem;
  const std::string root = dir_ + "/certs";
  fs::create_directories(root + "/sub/deeper");
  WriteFile("certs/b.PEM", CertPEM(PKI().wild) + KeyPEM(PKI().wild));
  WriteFile("certs/sub/a.pem", CertPEM(PKI().a) + KeyPEM(PKI().a));
  WriteFile("certs/sub/deeper/.pem", CertPEM(PKI().fallback) + KeyPEM(PKI().fallback));
  WriteFile("certs/c.crt", "not read");
  WriteFile("certs/d.pem.bak", "not read");
  WriteFile("outside-target", CertPEM(PKI().client) + KeyPEM(PKI().client));

  Result<std::vector<Certificate>> certs = load<FolderLoader>(R"([")" + root + R"("])");
  ASSERT_TRUE(certs) << certs.error().message();
  EXPECT_EQ(names(*certs), "*.wild.test,a.test,fallback.test");
  for (const Certificate& c : *certs) EXPECT_TRUE(c.Tags.empty());

  // A link that stays inside the folder is read; one leading out is not.
  fs::create_symlink(root + "/sub/a.pem", root + "/sub/z.pem");
  Result<std::vector<Certificate>> linked = load<FolderLoader>(R"([")" + root + R"("])");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->size(), 4u);
  fs::create_symlink(dir_ + "/outside-target", root + "/zz.pem");
  Result<std::vector<Certificate>> escaping = load<FolderLoader>(R"([")" + root + R"("])");
  ASSERT_FALSE(escaping);
  EXPECT_NE(escaping.error().message().find("zz.pem: path escapes from parent"), std::string::npos)
      << escaping.error().message();
  fs::remove(root + "/zz.pem");

  WriteFile("certs/sub/bad.pem", CertPEM(PKI().a) + KeyPEM(PKI().a) + pemBlock("PUBLIC KEY"));
  Result<std::vector<Certificate>> bad = load<FolderLoader>(R"([")" + root + R"("])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), lib::Sprintf("walking certificates directory %s: %s/sub/bad.pem: unrecognized PEM "
                                                "block type: PUBLIC KEY",
                                                root, root));

  Result<std::vector<Certificate>> missing = load<FolderLoader>(R"([")" + dir_ + R"(/none"])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("unable to open root directory " + dir_ + "/none: ", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace ferni::fernitls
