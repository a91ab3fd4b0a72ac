/*
 * Pins the exact text of storage keys: first the cleaning of single names by Safe, then the paths
 * and hashes built from it. Stored data is found again by these strings, so a changed expectation
 * here means that existing entries would no longer be found.
 */
#include "morvane/keybuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferni::morvane {
namespace {

// "[::1]" loses its brackets and each colon becomes a dash, giving "--1". Inputs with nothing left
// to keep give an empty string, not an error.
TEST(SafeTest, MakesOneKeyPart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"ExAmple.COM", "example.com"},
      {"*.Example.COM", "wildcard_.example.com"},
      {"a+b c", "a_plus_b_c"},
      {" +x ", "_plus_x"},
      {"localhost:8443", "localhost-8443"},
      {"[::1]", "--1"},
      {"a..b", "ab"},
      {"a...b", "a.b"},
      {"ü.de", ".de"},
      {"\u212Aey", "key"},             // the Kelvin sign lower-cases to k
      {"\u00A0name\u2003", "name"},    // Unicode white space is trimmed
      {"user@example.com", "user@example.com"},
      {"a/b\\c", "abc"},
      {"bad\xff" "byte", "badbyte"},
      // Characters dropped by the filter must not bring dots together.
      {"a.ü.b", "ab"},
      {".\xff.", ""},
      {"..", ""},
      {".", ""},
      {"...", ""},
      {"../../etc", "etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyBuilder::Safe(c.in), c.want) << "input: " << c.in;
}

TEST(KeyBuilderTest, CertificateKeys) {
  EXPECT_EQ(StorageKeys.CertsPrefix("ca-one"), "certificates/ca-one");
  EXPECT_EQ(StorageKeys.CertsSitePrefix("ca-one", "*.Shop.Test"), "certificates/ca-one/wildcard_.shop.test");
  EXPECT_EQ(StorageKeys.SiteCert("ca-one", "*.Shop.Test"),
            "certificates/ca-one/wildcard_.shop.test/wildcard_.shop.test.crt");
  EXPECT_EQ(StorageKeys.SitePrivateKey("acme-v02.api.test-directory", "a.test"),
            "certificates/acme-v02.api.test-directory/a.test/a.test.key");
  EXPECT_EQ(StorageKeys.SiteMeta("ca", "a.test"), "certificates/ca/a.test/a.test.json");
  // A name that is all dots cannot climb out of the issuer's folder.
  EXPECT_EQ(StorageKeys.SiteCert("ca", ".."), "certificates/ca/.crt");
}

TEST(KeyBuilderTest, OCSPStapleAndHash) {
  // Empty input leaves FNV-1a at its 32-bit starting value, 811c9dc5.
  EXPECT_EQ(fastHash(""), "811c9dc5");
  EXPECT_EQ(fastHash("abc"), "1a47e90b");
  std::vector<std::string> none;
  // Without names the file is the bare hash, with no leading dash.
  EXPECT_EQ(StorageKeys.OCSPStaple(none, "abc"), "ocsp/1a47e90b");
  std::vector<std::string> names{"*.Example.com", "example.com"};
  // Only the first name enters the key; the second leaves no trace.
  EXPECT_EQ(StorageKeys.OCSPStaple(names, ""), "ocsp/wildcard_.example.com-811c9dc5");
}

}  // namespace
}  // namespace ferni::morvane
