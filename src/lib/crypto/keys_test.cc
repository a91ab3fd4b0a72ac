/*
 * Exercises keys end to end: generation, signing, each encoding and the errors for bad input. A
 * parameterized test takes one key of several types through signing and every round trip,
 * comparing against the expectations in its KeyCase. The remaining tests cover type names, key
 * equality and how PEM block types are treated. Keys are freshly generated on each run, so the
 * checks compare properties and round trips instead of fixed bytes.
 */
#include "lib/crypto/keys.h"

#include <gtest/gtest.h>

#include "lib/crypto/key_encoding.h"
#include "lib/crypto/pem.h"

namespace ferni::lib::crypto {
namespace {

// One key type with what the accessors and the PEM writer should report for it; curve is "" for
// kinds that have none.
struct KeyCase {
  KeyType type;
  KeyAlgorithm algorithm;
  int bits;
  const char* pem_type;
  const char* curve;
};

class KeyTypes : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTypes, GenerateSignAndRoundTripEveryEncoding) {
  const KeyCase& c = GetParam();
  auto key = GenerateKey(c.type);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->Algorithm(), c.algorithm);
  EXPECT_EQ(key->Bits(), c.bits);
  EXPECT_EQ(key->Curve(), c.curve);

  auto sig = key->Sign("message");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  // VerifySignature returns an Error that tests true on failure, so EXPECT_FALSE means the
  // signature was accepted. The next line changes one letter of the message and expects a refusal.
  EXPECT_FALSE(key->Public().VerifySignature("message", *sig));
  EXPECT_TRUE(key->Public().VerifySignature("massage", *sig));

  // PEM in the kind's usual form, parsed back to the same key.
  auto pem = MarshalPrivateKeyPEM(*key);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  std::string_view rest;
  // Decoded separately to see the block type, because ParsePrivateKeyPEM does not report it.
  auto block = PemDecode(*pem, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, c.pem_type);
  auto back = ParsePrivateKeyPEM(*pem);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Equal exists on PublicKey only, so private keys are compared through their public halves.
  EXPECT_TRUE(back->Public().Equal(key->Public()));

  // PKCS #8 works for every kind; the type-specific forms only for theirs.
  auto p8 = MarshalPKCS8PrivateKey(*key);
  ASSERT_TRUE(p8.ok());
  ASSERT_TRUE(ParsePKCS8PrivateKey(*p8).ok());
  EXPECT_TRUE(ParsePKCS8PrivateKey(*p8)->Public().Equal(key->Public()));
  // These fail for RSA and EC keys too: PKCS #8 has tag 0x30 after the version, where the two
  // parsers expect 0x02 and 0x04.
  EXPECT_FALSE(ParsePKCS1PrivateKey(*p8).ok());
  EXPECT_FALSE(ParseSEC1PrivateKey(*p8).ok());
  // Each type-specific writer must succeed for its own algorithm and refuse the others, so success
  // is compared with the algorithm.
  EXPECT_EQ(MarshalPKCS1PrivateKey(*key).ok(), c.algorithm == KeyAlgorithm::kRSA);
  EXPECT_EQ(MarshalSEC1PrivateKey(*key).ok(), c.algorithm == KeyAlgorithm::kECDSA);

  // The public half round-trips through SubjectPublicKeyInfo.
  auto spki = key->Public().MarshalPKIX();
  ASSERT_TRUE(spki.ok());
  auto pub = PublicKey::ParsePKIX(*spki);
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->Equal(key->Public()));
  // A key rebuilt from its encoding must still verify the signature made before the round trip.
  EXPECT_FALSE(pub->VerifySignature("message", *sig));
}

// The 4096 and 8192 bit RSA types are absent here; KeyTypeNames covers their names without
// generating keys.
INSTANTIATE_TEST_SUITE_P(All, KeyTypes,
                         ::testing::Values(KeyCase{KeyType::kP256, KeyAlgorithm::kECDSA, 256, "EC PRIVATE KEY", "P-256"},
                                           KeyCase{KeyType::kP384, KeyAlgorithm::kECDSA, 384, "EC PRIVATE KEY", "P-384"},
                                           KeyCase{KeyType::kRSA2048, KeyAlgorithm::kRSA, 2048, "RSA PRIVATE KEY", ""},
                                           KeyCase{KeyType::kEd25519, KeyAlgorithm::kEd25519, 256, "PRIVATE KEY", ""}));

TEST(Keys, KeyTypeNames) {
  for (const char* name : {"p256", "p384", "rsa2048", "rsa4096", "rsa8192", "ed25519"}) {
    auto t = ParseKeyType(name);
    ASSERT_TRUE(t.ok()) << name;
    EXPECT_EQ(KeyTypeName(*t), name);
  }
  // Matching is exact, so upper case and the empty name are both errors.
  EXPECT_FALSE(ParseKeyType("P256").ok());
  EXPECT_FALSE(ParseKeyType("").ok());
}

TEST(Keys, DistinctKeysAreNotEqual) {
  auto a = GenerateKey(KeyType::kP256), b = GenerateKey(KeyType::kP256);
  EXPECT_FALSE(a->Public().Equal(b->Public()));
  // The copy shares the same EVP_PKEY by reference count, so it must compare equal.
  PrivateKey copy = *a;
  EXPECT_TRUE(copy.Public().Equal(a->Public()));
}

// The block type does not pick the parser: any " PRIVATE KEY" block is tried
// in every structure.
TEST(KeyPEM, BlockTypeDoesNotChooseTheParser) {
  auto key = GenerateKey(KeyType::kRSA2048);
  auto p8 = MarshalPKCS8PrivateKey(*key);
  auto parsed = ParsePrivateKeyPEM(PemEncode("RSA PRIVATE KEY", *p8));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->Algorithm(), KeyAlgorithm::kRSA);
  // The temporary from GenerateKey lives until the end of the full statement, long enough for the
  // key to be encoded.
  auto sec1 = MarshalSEC1PrivateKey(*GenerateKey(KeyType::kP256));
  EXPECT_TRUE(ParsePrivateKeyPEM(PemEncode("ED25519 PRIVATE KEY", *sec1)).ok());
}

TEST(KeyPEM, RejectsWhatIsNotAKey) {
  auto ec = MarshalSEC1PrivateKey(*GenerateKey(KeyType::kP256));
  const std::string good = PemEncode("EC PRIVATE KEY", *ec);
  // error is a fragment to be found in the message. The CERTIFICATE and ENCRYPTED cases carry
  // valid key bytes, so the block type alone decides them. "not der at all" fails on its first
  // tag, while the added "x" passes the tag check and is refused as trailing data, which
  // ParsePrivateKeyDER reports with its general error. The last case cuts into the END line, so no
  // block is found.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "no PEM private key block found"},
      {"garbage\x01\x02 text", "no PEM private key block found"},
      {PemEncode("CERTIFICATE", *ec), "no PEM private key block found"},
      {PemEncode("EC PRIVATE KEY", "not der at all"), "not a PKCS #1, PKCS #8 or SEC 1 private key"},
      {PemEncode("EC PRIVATE KEY", *ec + "x"), "not a PKCS #1, PKCS #8 or SEC 1 private key"},
      {PemEncode("ENCRYPTED PRIVATE KEY", *ec), "encrypted private keys are not supported"},
      {good.substr(0, good.size() - 10), "no PEM private key block found"},
  };
  for (const auto& c : cases) {
    auto r = ParsePrivateKeyPEM(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // Text around the block and a certificate block before it are fine.
  EXPECT_TRUE(ParsePrivateKeyPEM(PemEncode("CERTIFICATE", "x") + "comment\n" + good + "trailer").ok());
}

}  // namespace
}  // namespace ferni::lib::crypto
