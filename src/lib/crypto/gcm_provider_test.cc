/*
 * Holds the provider to the library's own AES-GCM through the public EVP calls: the same inputs
 * must give the same bytes. The fixture builds a context that prefers ours; ours() fetches from it
 * and library() from the default provider. seal and open run messages in the TLS 1.3 manner, and
 * the last test runs whole TLS 1.2 records. Inputs come from a fixed seed, so a failure can be
 * repeated.
 */
#include "lib/crypto/gcm_provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <random>
#include <vector>

#include "lib/crypto/aes_gcm.h"

namespace ferni::lib::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

class GcmProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without vector AES the context holds only the default provider, and the tests would compare
    // the library with itself.
    if (!AesGcm::Supported()) GTEST_SKIP() << "no vector AES on this processor";
    lib_ = NewLibraryContext();
    ASSERT_NE(lib_, nullptr);
  }

  // The context's cipher (ours) and the library's own, by the name the TLS
  // code fetches them by.
  EVP_CIPHER* ours(const char* name) {
    // No property query is given, so the context's default properties make the choice, and that
    // choice is what is being tested.
    EVP_CIPHER* c = EVP_CIPHER_fetch(lib_.get(), name, nullptr);
    fetched_.emplace_back(c, EVP_CIPHER_free);
    return c;
  }
  EVP_CIPHER* library(const char* name) {
    // A null context is the process-wide one, where our provider is not registered.
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, "provider=default");
    fetched_.emplace_back(c, EVP_CIPHER_free);
    return c;
  }

  Bytes random(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  // Has to stay above fetched_. Members are destroyed in reverse order, and the ciphers must go
  // before the context they were fetched from.
  std::shared_ptr<OSSL_LIB_CTX> lib_;
  std::vector<std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>> fetched_;  // (freed first)
  std::mt19937 rng_{11};
};

TEST_F(GcmProviderTest, TheContextPrefersItAndKeepsTheRest) {
  for (const char* name : {"AES-128-GCM", "id-aes128-GCM", "AES-256-GCM", "id-aes256-GCM"}) {
    EVP_CIPHER* c = ours(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(c)), kVectorGcmProvider) << name;
    EXPECT_EQ(EVP_CIPHER_get_mode(c), EVP_CIPH_GCM_MODE);
    EXPECT_NE(EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER, 0u);
    EXPECT_EQ(EVP_CIPHER_get_iv_length(c), 12);
  }
  // Our provider offers no CBC, so this shows that the preference does not hide the other
  // algorithms.
  EVP_CIPHER* cbc = ours("AES-256-CBC");
  ASSERT_NE(cbc, nullptr);
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(cbc)), "default");
}

struct Record {
  Bytes out;
  Bytes tag;
  bool ok = false;
};

// A message the way TLS 1.3 seals one: the nonce set per message, the
// header as AAD, the tag read after the end.
Record seal(EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Record r{Bytes(plain.size()), Bytes(16)};
  int n = 0, m = 0;
  // Cipher, nonce length, key and nonce arrive in separate calls, which takes the provider's init
  // through its partly filled states. The -1 keeps the direction already chosen. The first failing
  // step ends the chain and leaves ok false.
  r.ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, 1) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, -1) == 1 &&
         EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
         EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_CipherUpdate(ctx.get(), r.out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), r.out.data() + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, r.tag.data()) == 1;
  return r;
}

Record open(EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed,
            Bytes tag) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Record r{Bytes(sealed.size()), {}};
  int n = 0, m = 0;
  // The tag follows the nonce because an init with a nonce, when opening, forgets the tag set
  // before.
  r.ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 0) == 1 &&
         EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_CipherUpdate(ctx.get(), r.out.data(), &n, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), r.out.data() + n, &m) == 1;
  return r;
}

TEST_F(GcmProviderTest, SealsAndOpensAsTheLibraryDoes) {
  for (const char* name : {"AES-128-GCM", "AES-256-GCM"}) {
    const Bytes key = random(EVP_CIPHER_get_key_length(ours(name)));
    // The sizes take in an empty message, exactly one 16-byte block, and lengths that end inside a
    // block: 100 is six blocks and 4 bytes.
    for (std::size_t size : {0, 1, 16, 100, 1000, 4096, 16401}) {
      SCOPED_TRACE(testing::Message() << name << " " << size);
      const Bytes nonce = random(12), aad = random(5), plain = random(size);
      const Record mine = seal(ours(name), key, nonce, aad, plain);
      const Record theirs = seal(library(name), key, nonce, aad, plain);
      ASSERT_TRUE(mine.ok && theirs.ok);
      EXPECT_EQ(mine.out, theirs.out);
      EXPECT_EQ(mine.tag, theirs.tag);

      // Ours opens what the library sealed, so an error made alike in our sealing and opening
      // could not cancel out.
      const Record opened = open(ours(name), key, nonce, aad, theirs.out, theirs.tag);
      EXPECT_TRUE(opened.ok);
      EXPECT_EQ(opened.out, plain);
      Bytes forged = theirs.tag;
      // The damaged byte moves with the size: byte 4 for 100, byte 8 for 1000.
      forged[size % 16] ^= 1;
      EXPECT_FALSE(open(ours(name), key, nonce, aad, theirs.out, forged).ok);
      // An empty message has no byte to alter.
      if (size > 0) {
        Bytes altered = theirs.out;
        altered[size / 2] ^= 0x80;
        EXPECT_FALSE(open(ours(name), key, nonce, aad, altered, theirs.tag).ok);
      }
    }
  }
}

TEST_F(GcmProviderTest, ANonceSealsOneMessage) {
  EVP_CIPHER* c = ours("AES-128-GCM");
  const Bytes key = random(16), nonce = random(12);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t buf[32] = {};
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), nonce.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), buf, &n, buf, sizeof buf), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), buf, &n), 1);
  // The final call used up the nonce, so more data has to be refused.
  EXPECT_NE(EVP_EncryptUpdate(ctx.get(), buf, &n, buf, sizeof buf), 1);
  // A new key without a nonce seals nothing either.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr), 1);
  EXPECT_NE(EVP_EncryptUpdate(ctx.get(), buf, &n, buf, sizeof buf), 1);
}

// TLS 1.2 records (fixed nonce part, explicit part in the record, the whole
// record in one call) go to the library's implementation: the same bytes
// come out, and they open again.
TEST_F(GcmProviderTest, TLS12RecordsAsTheLibraryDoes) {
  const Bytes key = random(32), iv = random(12), plain = random(300);
  auto sealRecord = [&](EVP_CIPHER* cipher, int seq) {
    CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 1), 1);
    // The -1 sets all 12 bytes, explicit part included. With only the fixed part given, the rest
    // would be random when sealing and the two results could not be compared.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IV_FIXED, -1, const_cast<uint8_t*>(iv.data())), 1);
    Bytes rec;
    // Seals seq + 1 records on one context and keeps the last, so both implementations must also
    // advance the explicit part alike.
    for (int i = 0; i <= seq; ++i) {
      // (The length counts the explicit nonce part; opening, the tag too.)
      const std::size_t len = 8 + plain.size();
      // The TLS 1.2 header: an 8-byte sequence number, type, version and length. Here the length
      // is 8 + 300 = 308, sent as 1 and 52.
      uint8_t aad[13] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i), 23, 3, 3, static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(len)};
      // The result is the number of tag bytes the record will grow by.
      EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_TLS1_AAD, sizeof aad, aad), 16);
      // Eight bytes for the explicit nonce part, then the text, then 16 for the tag, 324 in all.
      // The call works in place and fills in both ends.
      rec.assign(8, 0);
      rec.insert(rec.end(), plain.begin(), plain.end());
      rec.resize(rec.size() + 16);
      EXPECT_EQ(EVP_Cipher(ctx.get(), rec.data(), rec.data(), static_cast<unsigned>(rec.size())),
                static_cast<int>(rec.size()));
    }
    return rec;
  };
  const Bytes mine = sealRecord(ours("AES-256-GCM"), 2);
  EXPECT_EQ(mine, sealRecord(library("AES-256-GCM"), 2));

  auto openRecord = [&](EVP_CIPHER* cipher, Bytes rec) {
    CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 0), 1);
    // Only the 4 fixed bytes are given, as the other 8 are read from the record.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<uint8_t*>(iv.data())), 1);
    // The sequence number 2 matches the third record, the one sealRecord returned.
    uint8_t aad[13] = {0, 0, 0, 0, 0, 0, 0, 2, 23, 3, 3, static_cast<uint8_t>(rec.size() >> 8),
                       static_cast<uint8_t>(rec.size())};
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_TLS1_AAD, sizeof aad, aad), 16);
    const int n = EVP_Cipher(ctx.get(), rec.data(), rec.data(), static_cast<unsigned>(rec.size()));
    return std::make_pair(n, rec);
  };
  const auto want = openRecord(library("AES-256-GCM"), mine);
  ASSERT_GT(want.first, 0);
  EXPECT_EQ(Bytes(want.second.begin() + 8, want.second.begin() + 8 + static_cast<std::ptrdiff_t>(plain.size())), plain);
  // Compares the returned length and the whole buffer.
  EXPECT_EQ(openRecord(ours("AES-256-GCM"), mine), want);
  Bytes forged = mine;
  forged.back() ^= 1;
  // A bad tag shows as a negative result, since EVP_Cipher otherwise returns a length.
  EXPECT_LT(openRecord(ours("AES-256-GCM"), forged).first, 0);
}

}  // namespace
}  // namespace ferni::lib::crypto
