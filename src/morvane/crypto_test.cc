/*
 * Checks how keys, certificates and signing requests are turned into stored text and back, and
 * what is derived from them. Key tests encode a freshly generated key, decode the result and
 * compare public keys; certificate tests use a throwaway root and leaf and look at the bundle
 * parser and the chain hash. The rest cover the names taken from a request and the JSON record of
 * a CertificateResource. Error cases compare whole messages, so rewording one in the code under
 * test breaks them.
 */
#include "morvane/crypto.h"

#include <gtest/gtest.h>

#include "lib/crypto/key_encoding.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/test_util.h"
#include "lib/json/encode.h"

namespace ferni::morvane {
namespace {

namespace crypto = lib::crypto;

TEST(PrivateKeyPEM, RoundTripsEveryKeyTypeUnderItsBlockType) {
  struct Case {
    std::string key_type;
    std::string block_type;
  };
  // An empty key type must still give a key, and one stored under the same elliptic-curve block
  // type as p384.
  for (const Case& c : {Case{"", "EC PRIVATE KEY"}, Case{"p384", "EC PRIVATE KEY"},
                        Case{"ed25519", "ED25519 PRIVATE KEY"}, Case{"rsa2048", "RSA PRIVATE KEY"}}) {
    SCOPED_TRACE(c.key_type);
    Result<crypto::PrivateKey> key = StandardKeyGenerator(c.key_type).GenerateKey();
    ASSERT_TRUE(key.ok()) << key.error().message();
    Result<std::string> pem = PEMEncodePrivateKey(*key);
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    std::string_view rest;
    EXPECT_EQ(crypto::PemDecode(*pem, &rest)->type, c.block_type);
    Result<crypto::PrivateKey> back = PEMDecodePrivateKey(*pem);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(back->Public().Equal(key->Public()));
  }
}

TEST(PrivateKeyPEM, BlockTypeDoesNotChooseTheParser) {
  crypto::PrivateKey key = *crypto::GenerateKey(crypto::KeyType::kP256);
  // PKCS#8 bytes go under the RSA label although the key is P-256, so decoding succeeds only if
  // the parser is picked by content.
  std::string pkcs8 = crypto::PemEncode("RSA PRIVATE KEY", *crypto::MarshalPKCS8PrivateKey(key));
  Result<crypto::PrivateKey> back = PEMDecodePrivateKey(pkcs8);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->Public().Equal(key.Public()));
}

TEST(PrivateKeyPEM, DecodeErrors) {
  EXPECT_EQ(PEMDecodePrivateKey("no pem here").error().message(), "failed to decode PEM block containing private key");
  // The label is refused before the content counts: "x" is no key either, yet the message names
  // the header.
  EXPECT_EQ(PEMDecodePrivateKey(crypto::PemEncode("CERTIFICATE", "x")).error().message(),
            "unknown PEM header \"CERTIFICATE\"");
  // This label is accepted, so the failure comes from parsing the bytes.
  EXPECT_EQ(PEMDecodePrivateKey(crypto::PemEncode("PRIVATE KEY", "garbage")).error().message(),
            "unknown private key type");
}

TEST(StandardKeyGenerator, KeyTypeNamesAreExact) {
  // The capital P is enough to be refused, and the error comes from GenerateKey, not from
  // constructing the generator.
  EXPECT_EQ(StandardKeyGenerator("P256").GenerateKey().error().message(),
            "unrecognized or unsupported key type: P256");
}

TEST(CertsFromPEMBundle, SkipsOtherBlocksAndNeedsOneCertificate) {
  auto root = crypto::testing::MakeRoot("root");
  auto leaf = crypto::testing::MakeLeaf(root, {"a.test"});
  // The key block comes first, so the parser has to step over it: three blocks go in, two
  // certificates come out, in bundle order.
  std::string bundle = *PEMEncodePrivateKey(leaf.key);
  bundle += crypto::PemEncode("CERTIFICATE", leaf.cert.DER());
  bundle += crypto::PemEncode("CERTIFICATE", root.cert.DER());
  Result<std::vector<crypto::Certificate>> certs = parseCertsFromPEMBundle(bundle);
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_TRUE((*certs)[0].Equal(leaf.cert));
  EXPECT_EQ(parseCertsFromPEMBundle(*PEMEncodePrivateKey(leaf.key)).error().message(),
            "no certificates found in bundle");
}

TEST(HashCertificateChain, CoversEveryCertificateInOrder) {
  auto root = crypto::testing::MakeRoot("root");
  auto leaf = crypto::testing::MakeLeaf(root, {"a.test"});
  const std::vector<crypto::Certificate> chain{leaf.cert, root.cert};
  const std::vector<crypto::Certificate> reversed{root.cert, leaf.cert};
  EXPECT_EQ(hashCertificateChain(chain).size(), 64u);
  EXPECT_EQ(hashCertificateChain(chain), hashCertificateChain(chain));
  EXPECT_NE(hashCertificateChain(chain), hashCertificateChain(reversed));
  // The first certificate alone must hash differently, so the root counts too.
  EXPECT_NE(hashCertificateChain(chain), hashCertificateChain(std::span(chain).first(1)));
}

TEST(NamesFromCSR, CommonNameThenEachKindInOrder) {
  crypto::CertificateRequestTemplate tmpl;
  tmpl.subject.common_name = "a.test";
  tmpl.sans.dns_names = {"a.test", "b.test"};
  tmpl.sans.ip_addresses = {"192.0.2.1"};
  tmpl.sans.email_addresses = {"x@a.test"};
  crypto::CertificateRequest csr = *crypto::CreateCertificateRequest(tmpl, *crypto::GenerateKey(crypto::KeyType::kP256));
  // "a.test" appears twice, once as common name and once as DNS name, because duplicates are kept.
  // Email addresses precede IP addresses whatever order the template was filled in.
  EXPECT_EQ(namesFromCSR(csr), (std::vector<std::string>{"a.test", "a.test", "b.test", "x@a.test", "192.0.2.1"}));
}

TEST(CertificateResource, NamesKeySortsAndTruncates) {
  CertificateResource res;
  res.SANs = {"b", "a"};
  EXPECT_EQ(res.NamesKey(), "a,b");
  // NamesKey sorts SANs in place, so the caller's own list changes order.
  EXPECT_EQ(res.SANs, (std::vector<std::string>{"a", "b"}));

  // 300 names of 9 characters and 299 commas make 2999 characters. The cut key is 1024 long with
  // its 6-character suffix, which leaves 1018 for names.
  res.SANs.assign(300, "123456789");
  std::string key = res.NamesKey();
  EXPECT_EQ(key.size(), 1024u);
  EXPECT_TRUE(key.ends_with("_trunc"));
}

TEST(CertificateResource, MetadataRecord) {
  CertificateResource res;
  EXPECT_EQ(*encodeCertResourceMeta(res), "{}");

  res.SANs = {"a.test"};
  res.IssuerData = R"({"url":"u"})";
  Result<std::string> meta = encodeCertResourceMeta(res);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  // IssuerData is embedded as JSON, not as a quoted string, and takes on the record's tab
  // indentation.
  EXPECT_EQ(*meta, "{\n\t\"sans\": [\n\t\t\"a.test\"\n\t],\n\t\"issuer_data\": {\n\t\t\"url\": \"u\"\n\t}\n}");

  CertificateResource back;
  ASSERT_FALSE(decodeCertResourceMeta(*meta, back));
  EXPECT_EQ(back.SANs, res.SANs);
  // The decoded IssuerData may still carry that indentation, so whitespace is removed before
  // comparing.
  std::string compact;
  ASSERT_FALSE(lib::json::Compact(compact, back.IssuerData));
  EXPECT_EQ(compact, res.IssuerData);

  res.IssuerData = "not json";
  EXPECT_FALSE(encodeCertResourceMeta(res).ok());
}

}  // namespace
}  // namespace ferni::morvane
