/*
 * Checks AesGcm against fixed vectors and against OpenSSL, once per vector width. The fixture
 * selects the width before each case and restores the earlier choice afterwards, as that setting
 * is shared by the whole process. Both comparisons go through seal, which drives Start, Aad,
 * Encrypt and Finish with a chosen split of the data; referenceSeal produces the expected result
 * in one piece. Decryption is exercised separately, inside the size sweep.
 */
#include "lib/crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace ferni::lib::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(std::string_view s) {
  Bytes out;
  // Digits are taken in pairs, so an unpaired last digit would be ignored.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};

// The system library's AES-GCM, the reference.
Sealed referenceSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Both ciphers default to a 12-byte nonce, so no length has to be set before the nonce is
  // passed.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  Sealed s{Bytes(plain.size()), Bytes(16)};
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, s.ciphertext.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  }
  // In GCM the final call writes no bytes, so the ciphertext already at this address stays intact.
  // It must come before the tag is read, because it computes the tag.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, s.ciphertext.data(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

// Ours, the data given in pieces of the sizes `pieces` cycles through.
Sealed seal(AesGcm& g, const Bytes& nonce, const Bytes& aad, const Bytes& plain,
            const std::vector<std::size_t>& pieces) {
  // The ciphertext buffer starts as a copy of the plaintext and is encrypted where it lies.
  Sealed s{plain, Bytes(16)};
  g.Start(nonce.data());
  std::size_t i = 0, k = 0;
  while (i < aad.size()) {
    const std::size_t n = std::min(pieces.empty() ? aad.size() : pieces[k++ % pieces.size()], aad.size() - i);
    EXPECT_TRUE(g.Aad(aad.data() + i, n));
    i += n;
  }
  for (i = 0, k = 0; i < plain.size();) {
    // Pieces {7, 64, 3} split 100 bytes into 7, 64, 3, 7 and 19, the last cut to what remains. An
    // empty list gives everything at once. The list needs a nonzero size, or the loop would not
    // advance.
    const std::size_t n = std::min(pieces.empty() ? plain.size() : pieces[k++ % pieces.size()], plain.size() - i);
    g.Encrypt(s.ciphertext.data() + i, s.ciphertext.data() + i, n);  // in place
    i += n;
  }
  g.Finish(s.tag.data());
  return s;
}

// Each case runs with 256-bit vectors and, where the processor has them,
// 512-bit ones.
class AesGcmTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This check comes first because SetWide(false) succeeds even on a processor without vector
    // AES.
    if (!AesGcm::Supported()) GTEST_SKIP() << "no vector AES on this processor";
    if (!AesGcm::SetWide(GetParam())) GTEST_SKIP() << "no AVX-512 on this processor";
  }
  void TearDown() override { AesGcm::SetWide(prior_); }

 private:
  // Read at construction, before SetUp changes the width. TearDown runs after a skip in SetUp too,
  // so the value is put back either way.
  bool prior_ = AesGcm::Wide();
};

INSTANTIATE_TEST_SUITE_P(Widths, AesGcmTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

TEST_P(AesGcmTest, PublishedVectors) {
  struct Case {
    const char *key, *nonce, *aad, *plain, *cipher, *tag;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    AesGcm g;
    const Bytes key = unhex(c.key);
    ASSERT_TRUE(g.SetKey(key.data(), key.size()));
    // The 60-byte case is below the 64 bytes a wide vector needs, so under both widths it takes
    // one 32-byte step, one single block and a 12-byte tail.
    const Sealed s = seal(g, unhex(c.nonce), unhex(c.aad), unhex(c.plain), {});
    EXPECT_EQ(s.ciphertext, unhex(c.cipher));
    EXPECT_EQ(s.tag, unhex(c.tag));
  }
}

// Every size up to a few sixteen-block steps and around their edges, both key
// sizes, given whole and in awkward pieces, against the reference; and back.
TEST_P(AesGcmTest, MatchesTheReferenceAtEverySizeAndSplit) {
  // The fixed seed gives the same keys and messages on every run, so a failing size can be
  // reproduced.
  std::mt19937 rng(7);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 600; ++n) sizes.push_back(n);
  for (std::size_t n : {1023, 1024, 1025, 4096, 4111, 16384, 16401}) sizes.push_back(n);
  const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {7, 64, 3}, {15, 17, 256, 1}, {300}};
  for (std::size_t keylen : {16u, 32u}) {
    AesGcm g;
    const Bytes key = random(keylen);
    ASSERT_TRUE(g.SetKey(key.data(), key.size()));
    for (std::size_t n : sizes) {
      // AAD length varies with n from 0 to 36 bytes, covering none, partial blocks, and up to two
      // whole blocks with a remainder.
      const Bytes nonce = random(12), aad = random(n % 37), plain = random(n);
      const Sealed want = referenceSeal(key, nonce, aad, plain);
      // The split follows from n modulo 5: size 256 goes byte by byte, 1025 goes whole, and 16384
      // goes in pieces of 300.
      const auto& split = splits[n % splits.size()];
      const Sealed got = seal(g, nonce, aad, plain, split);
      ASSERT_EQ(got.ciphertext, want.ciphertext) << "keylen " << keylen << " size " << n;
      ASSERT_EQ(got.tag, want.tag) << "keylen " << keylen << " size " << n;

      Bytes back(n);
      uint8_t tag[16];
      g.Start(nonce.data());
      ASSERT_TRUE(g.Aad(aad.data(), aad.size()));
      std::size_t i = 0;
      // Decryption uses its own split: 300 bytes go as 5, 200 and 95. The last step is n, so it
      // takes whatever remains; short messages end with empty calls.
      for (std::size_t step : {std::size_t{5}, std::size_t{200}, n}) {
        const std::size_t m = std::min(step, n - i);
        g.Decrypt(want.ciphertext.data() + i, back.data() + i, m);
        i += m;
      }
      g.Finish(tag);
      ASSERT_EQ(back, plain) << "size " << n;
      ASSERT_EQ(Bytes(tag, tag + 16), want.tag) << "size " << n;
    }
  }
}

TEST_P(AesGcmTest, RefusesBadKeysAndLateAad) {
  AesGcm g;
  const uint8_t key[24] = {};
  // A 24-byte key is a valid AES size, but this class takes only 16 and 32.
  EXPECT_FALSE(g.SetKey(key, sizeof key));
  EXPECT_FALSE(g.HasKey());
  ASSERT_TRUE(g.SetKey(key, 16));
  const uint8_t nonce[12] = {}, data[4] = {};
  uint8_t out[4];
  g.Start(nonce);
  g.Encrypt(data, out, sizeof data);
  // The four bytes encrypted above closed the AAD phase, so further AAD must be refused.
  EXPECT_FALSE(g.Aad(data, sizeof data));
}

}  // namespace
}  // namespace ferni::lib::crypto
