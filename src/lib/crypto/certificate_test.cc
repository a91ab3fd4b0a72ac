#include "lib/crypto/certificate.h"

#include <gtest/gtest.h>

#include "lib/crypto/cert_pool.h"
#include "lib/crypto/csr.h"
#include "lib/crypto/test_util.h"
#include "lib/crypto/verify.h"

namespace ferni::lib::crypto {
namespace {

using testing::Issued;
using testing::MakeIntermediate;
using testing::MakeLeaf;
using testing::MakeRoot;

TEST(Certificate, FieldsOfACreatedCertificate) {
  auto key = GenerateKey(KeyType::kP384);
  CertificateTemplate t;
  t.serial = std::string("\x01\x00", 2);
  t.subject.common_name = "example.test";
  t.subject.organization = {"Example Org"};
  t.not_before = Time::Date(2024, 1, 2, 3, 4, 5, 0, Location::UTC());
  t.not_after = Time::Date(2034, 1, 2, 3, 4, 5, 0, Location::UTC());
  t.sans.dns_names = {"example.test", "*.example.test"};
  t.sans.ip_addresses = {"192.0.2.1", "2001:db8::1"};
  t.sans.email_addresses = {"admin@example.test"};
  t.sans.uris = {"spiffe://example.test/x"};
  t.key_usage = kKeyUsageDigitalSignature;
  t.ext_key_usage = {ExtKeyUsage::kServerAuth};
  auto cert = CreateCertificate(t, key->Public(), Certificate(), *key);
  ASSERT_TRUE(cert.ok()) << cert.error().message();

  EXPECT_EQ(cert->Subject().common_name, "example.test");
  EXPECT_EQ(cert->Subject().organization, std::vector<std::string>{"Example Org"});
  EXPECT_EQ(cert->Subject().String(), "CN=example.test,O=Example Org");
  EXPECT_EQ(cert->Issuer().String(), cert->Subject().String());
  EXPECT_EQ(cert->RawIssuer(), cert->RawSubject());
  EXPECT_EQ(cert->SerialNumber(), "256");
  EXPECT_EQ(cert->SerialBytes(), std::string("\x01\x00", 2));
  EXPECT_EQ(cert->NotBefore(), t.not_before);
  EXPECT_EQ(cert->NotAfter(), t.not_after);
  const SubjectAltNames sans = cert->SANs();
  EXPECT_EQ(sans.dns_names, t.sans.dns_names);
  EXPECT_EQ(sans.ip_addresses, t.sans.ip_addresses);
  EXPECT_EQ(sans.email_addresses, t.sans.email_addresses);
  EXPECT_EQ(sans.uris, t.sans.uris);
  EXPECT_EQ(cert->KeyUsages(), kKeyUsageDigitalSignature);
  EXPECT_EQ(cert->ExtKeyUsages(), std::vector<ExtKeyUsage>{ExtKeyUsage::kServerAuth});
  EXPECT_FALSE(cert->IsCA());
  EXPECT_TRUE(cert->IsSelfSigned());
  EXPECT_TRUE(cert->PublicKey().Equal(key->Public()));

  // Host names: exact, one wildcard label, IP addresses.
  EXPECT_FALSE(cert->VerifyHostname("example.test"));
  EXPECT_FALSE(cert->VerifyHostname("www.example.test"));
  EXPECT_TRUE(cert->VerifyHostname("a.b.example.test"));
  EXPECT_FALSE(cert->VerifyHostname("192.0.2.1"));
  EXPECT_FALSE(cert->VerifyHostname("[2001:db8::1]"));
  EXPECT_TRUE(cert->VerifyHostname("192.0.2.2"));

  // DER and PEM round trips keep the identity.
  auto again = Certificate::ParseDER(cert->DER());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Equal(*cert));
  EXPECT_EQ(again->SHA256Fingerprint(), SHA256(cert->DER()));
  auto list = ParseCertificatesPEM(EncodeCertificatesPEM(std::vector<Certificate>{*cert, *cert}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST(Certificate, RejectsBadInput) {
  EXPECT_FALSE(Certificate::ParseDER("").ok());
  EXPECT_FALSE(Certificate::ParseDER("\x30\x03\x02\x01\x05").ok());
  auto root = MakeRoot("Root");
  EXPECT_FALSE(Certificate::ParseDER(root.cert.DER() + "x").ok());
  // A bundle skips other blocks but fails on a broken certificate.
  auto ok = ParseCertificatesPEM("-----BEGIN PRIVATE KEY-----\naGk=\n-----END PRIVATE KEY-----\n" +
                                 EncodeCertificatesPEM(std::vector<Certificate>{root.cert}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_FALSE(ParseCertificatesPEM("-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n").ok());
  EXPECT_TRUE(ParseCertificatesPEM("nothing here")->empty());
}

TEST(IPText, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},       {"::ffff:192.0.2.1", "192.0.2.1"},     {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"}, {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"}, {"::", "::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, {"FE80::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    auto ip = net::ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(net::IPText(*ip), c.out) << c.in;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "fe80::1%eth0", "example.com"})
    EXPECT_FALSE(net::ParseIP(bad)) << bad;
}

TEST(CertificateRequest, CreateAndParseWithSANs) {
  for (KeyType type : {KeyType::kP256, KeyType::kRSA2048, KeyType::kEd25519}) {
    auto key = GenerateKey(type);
    CertificateRequestTemplate t;
    t.subject.common_name = "a.test";
    t.sans.dns_names = {"a.test", "b.test"};
    t.sans.ip_addresses = {"192.0.2.1", "::ffff:198.51.100.7"};
    t.sans.email_addresses = {"x@a.test"};
    t.sans.uris = {"urn:example:1"};
    auto csr = CreateCertificateRequest(t, *key);
    ASSERT_TRUE(csr.ok()) << csr.error().message();
    auto parsed = CertificateRequest::ParsePEM("preamble\n" + csr->PEM());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_FALSE(parsed->CheckSignature());
    EXPECT_EQ(parsed->Subject().common_name, "a.test");
    const SubjectAltNames sans = parsed->SANs();
    EXPECT_EQ(sans.dns_names, t.sans.dns_names);
    EXPECT_EQ(sans.ip_addresses, (std::vector<std::string>{"192.0.2.1", "198.51.100.7"}));
    EXPECT_EQ(sans.email_addresses, t.sans.email_addresses);
    EXPECT_EQ(sans.uris, t.sans.uris);
    EXPECT_TRUE(parsed->PublicKey().Equal(key->Public()));
  }
  CertificateRequestTemplate bad;
  bad.sans.ip_addresses = {"not-an-ip"};
  EXPECT_FALSE(CreateCertificateRequest(bad, *GenerateKey(KeyType::kP256)).ok());
  EXPECT_FALSE(CertificateRequest::ParseDER("garbage").ok());
  EXPECT_FALSE(CertificateRequest::ParsePEM("").ok());
}

TEST(CertificateRequest, NoSubjectMakesSANCritical) {
  CertificateRequestTemplate t;
  t.sans.dns_names = {"only.test"};
  auto csr = CreateCertificateRequest(t, *GenerateKey(KeyType::kP256));
  ASSERT_TRUE(csr.ok());
  EXPECT_EQ(csr->Subject().common_name, "");
  EXPECT_EQ(csr->SANs().dns_names, std::vector<std::string>{"only.test"});
}

TEST(VerifyChain, RootIntermediateLeaf) {
  Issued root = MakeRoot("Test Root", KeyType::kRSA2048);
  Issued inter = MakeIntermediate(root, "Test Intermediate");
  Issued leaf = MakeLeaf(inter, {"svc.test", "127.0.0.1"});
  EXPECT_TRUE(root.cert.IsCA());
  EXPECT_TRUE(inter.cert.IsCA());
  EXPECT_FALSE(inter.cert.IsSelfSigned());
  EXPECT_FALSE(leaf.cert.CheckSignatureFrom(inter.cert));
  EXPECT_TRUE(leaf.cert.CheckSignatureFrom(root.cert));

  CertPool roots;
  EXPECT_TRUE(roots.Add(root.cert));
  EXPECT_FALSE(roots.Add(root.cert));  // once only
  const std::vector<Certificate> inters{inter.cert};

  VerifyOptions opts;
  opts.roots = &roots;
  opts.intermediates = inters;
  opts.hostname = "svc.test";
  auto chain = VerifyChain(leaf.cert, opts);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_TRUE((*chain)[0].Equal(leaf.cert));
  EXPECT_TRUE((*chain)[2].Equal(root.cert));

  opts.hostname = "127.0.0.1";
  EXPECT_TRUE(VerifyChain(leaf.cert, opts).ok());

  struct Failure {
    const char* name;
    VerifyOptions opts;
    const char* text;
  };
  CertPool other;
  other.Add(MakeRoot("Other Root").cert);
  VerifyOptions no_inter = opts;
  no_inter.intermediates = {};
  VerifyOptions wrong_name = opts;
  wrong_name.hostname = "other.test";
  VerifyOptions wrong_root = opts;
  wrong_root.roots = &other;
  VerifyOptions expired = opts;
  expired.current_time = Now().Add(48 * kHour);
  Failure failures[] = {
      {"missing intermediate", no_inter, "unable to get local issuer certificate"},
      {"wrong name", wrong_name, "hostname mismatch"},
      {"untrusted root", wrong_root, "unable to get local issuer certificate"},
      {"expired", expired, "certificate has expired"},
  };
  for (const auto& f : failures) {
    auto r = VerifyChain(leaf.cert, f.opts);
    ASSERT_FALSE(r.ok()) << f.name;
    EXPECT_NE(r.error().message().find(f.text), std::string::npos) << f.name << ": " << r.error().message();
    EXPECT_NE(As<VerifyErrorPayload>(r.error()), nullptr);
  }
}

TEST(VerifyChain, KeyUsagePurpose) {
  Issued root = MakeRoot("Root");
  Issued client_only = MakeLeaf(root, {"c.test"}, {ExtKeyUsage::kClientAuth});
  CertPool roots;
  roots.Add(root.cert);
  VerifyOptions opts;
  opts.roots = &roots;
  EXPECT_FALSE(VerifyChain(client_only.cert, opts).ok());  // server auth by default
  opts.key_usages = {ExtKeyUsage::kClientAuth};
  EXPECT_TRUE(VerifyChain(client_only.cert, opts).ok());
  opts.key_usages = {ExtKeyUsage::kAny};
  EXPECT_TRUE(VerifyChain(client_only.cert, opts).ok());
}

TEST(CertPool, SystemStoreLoads) {
  auto pool = CertPool::System();
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_GT((*pool)->Size(), 10u);
  EXPECT_EQ(CertPool::System()->get(), pool->get());  // read once
  for (const auto& c : (*pool)->Certificates()) EXPECT_TRUE(c.IsCA() || c.IsSelfSigned()) << c.Subject().String();
}

TEST(CertPool, AppendPEMAndDuplicates) {
  Issued a = MakeRoot("A"), b = MakeRoot("B");
  CertPool pool;
  auto n = pool.AppendPEM(EncodeCertificatesPEM(std::vector<Certificate>{a.cert, b.cert, a.cert}));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_TRUE(pool.Contains(b.cert));
  EXPECT_FALSE(pool.Contains(MakeRoot("C").cert));
  EXPECT_FALSE(CertPool::FromPEMFile("/nonexistent/bundle.pem").ok());
}

}  // namespace
}  // namespace ferni::lib::crypto
