/*
 * Converts private keys to and from DER and PEM through OpenSSL's encoder and decoder contexts.
 * The DER writers funnel into encode and the single-structure parsers into decode, passing the
 * structure name and, for parsing, the expected tag. Before OpenSSL sees the input, decode walks
 * the first DER headers to settle whether it is the wanted structure. The PEM functions sit on
 * top: writing picks the structure by algorithm, while reading finds a key block and has
 * ParsePrivateKeyDER try the structures in turn.
 */
#include "lib/crypto/key_encoding.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "lib/base/format.h"
#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"
#include "lib/crypto/pem.h"

namespace ferni::lib::crypto {

namespace {

Result<std::string> encode(const PrivateKey& key, const char* structure, const char* what) {
  if (!key) return Error(Sprintf("marshalling %s private key: no key", what));
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_ALL, "DER", structure, nullptr);
  // The context can exist and still hold no encoder, for instance when the structure does not suit
  // the key type, so the count is checked as well.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
    OSSL_ENCODER_CTX_free(ctx);
    TakeOpenSSLErrors();
    return Error(Sprintf("marshalling %s private key: no encoder for this key", what));
  }
  // A null pointer asks OSSL_ENCODER_to_data to allocate the buffer itself, which then has to be
  // released with OPENSSL_free.
  unsigned char* data = nullptr;
  size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return OpenSSLError(Sprintf("marshalling %s private key", what));
  // Takes ownership before the string is built, so the buffer is released even if that allocation
  // throws.
  OpenSSLBytes owned(data);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Reads one DER header at der[*pos]: the tag, and the content length; *pos
// moves to the content. False when it does not fit.
bool readHeader(std::string_view der, size_t* pos, uint8_t* tag, size_t* len) {
  if (*pos + 2 > der.size()) return false;
  *tag = static_cast<uint8_t>(der[(*pos)++]);
  size_t l = static_cast<uint8_t>(der[(*pos)++]);
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 0A gives n
  // = 2 and l = 0x010A = 266.
  if (l & 0x80) {
    const size_t n = l & 0x7f;
    // Zero length bytes would be the indefinite form, which DER forbids; the limit of four keeps l
    // within 32 bits.
    if (n == 0 || n > 4 || *pos + n > der.size()) return false;
    l = 0;
    for (size_t i = 0; i < n; i++) l = l << 8 | static_cast<uint8_t>(der[(*pos)++]);
  }
  // Subtracting cannot wrap because *pos is at most der.size() here, whereas *pos + l could
  // overflow where size_t has 32 bits.
  if (l > der.size() - *pos) return false;
  *len = l;
  return true;
}

// The three structures are SEQUENCEs that start with a version INTEGER; the
// element after it tells them apart: another INTEGER (PKCS #1), the
// algorithm SEQUENCE (PKCS #8) or the key OCTET STRING (SEC 1).
int tagAfterVersion(std::string_view der) {
  size_t pos = 0, len = 0;
  uint8_t tag = 0;
  if (!readHeader(der, &pos, &tag, &len) || tag != 0x30) return -1;
  if (!readHeader(der, &pos, &tag, &len) || tag != 0x02) return -1;
  // Steps over the version's value. For 30 2E 02 01 00 30 the headers end at 2 and 4, the value at
  // 5, and the tag read next is 0x30.
  pos += len;
  if (!readHeader(der, &pos, &tag, &len)) return -1;
  return tag;
}

Result<PrivateKey> decode(std::string_view der, const char* structure, const char* key_type, const char* what,
                          int expected_tag) {
  // A malformed start yields -1, which matches none of the expected tags.
  if (tagAfterVersion(der) != expected_tag)
    return Error(Sprintf("parsing %s private key: malformed or not this structure", what));
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type,
                                                        OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (!ctx) return OpenSSLError(Sprintf("parsing %s private key", what));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // Advances data and reduces len by what was read, so len ends up as the number of bytes left
  // over.
  const int ok = OSSL_DECODER_from_data(ctx, &data, &len);
  OSSL_DECODER_CTX_free(ctx);
  TakeOpenSSLErrors();
  if (!ok || !pkey) {
    EVP_PKEY_free(pkey);
    return Error(Sprintf("parsing %s private key: malformed or not this structure", what));
  }
  // Adopted before the check for leftovers, so that the early return releases the key.
  PrivateKey key = PrivateKey::Adopt(pkey);
  if (len != 0) return Error(Sprintf("parsing %s private key: trailing data", what));
  return key;
}

}  // namespace

Result<std::string> MarshalPKCS8PrivateKey(const PrivateKey& key) { return encode(key, "PrivateKeyInfo", "PKCS #8"); }

Result<std::string> MarshalPKCS1PrivateKey(const PrivateKey& key) {
  // An empty key reports kUnknown, so it fails here with the name "none" and does not reach
  // encode.
  if (key.Algorithm() != KeyAlgorithm::kRSA)
    return Error(Sprintf("marshalling PKCS #1 private key: not an RSA key but %s", key.AlgorithmName()));
  return encode(key, "type-specific", "PKCS #1");
}

Result<std::string> MarshalSEC1PrivateKey(const PrivateKey& key) {
  if (key.Algorithm() != KeyAlgorithm::kECDSA)
    return Error(Sprintf("marshalling SEC 1 private key: not an ECDSA key but %s", key.AlgorithmName()));
  return encode(key, "type-specific", "SEC 1");
}

Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der) {
  // No key type is given because PKCS #8 names its algorithm inside the structure.
  return decode(der, "PrivateKeyInfo", nullptr, "PKCS #8", 0x30);
}

Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  return decode(der, "type-specific", "RSA", "PKCS #1", 0x02);
}

Result<PrivateKey> ParseSEC1PrivateKey(std::string_view der) { return decode(der, "type-specific", "EC", "SEC 1", 0x04); }

Result<PrivateKey> ParsePrivateKeyDER(std::string_view der) {
  // The three expected tags differ, so at most one parser gets past its tag check and the order
  // does not change the result.
  if (auto k = ParsePKCS1PrivateKey(der); k.ok()) return k;
  if (auto k = ParsePKCS8PrivateKey(der); k.ok()) return k;
  if (auto k = ParseSEC1PrivateKey(der); k.ok()) return k;
  return Error("parsing private key: not a PKCS #1, PKCS #8 or SEC 1 private key");
}

Result<std::string> MarshalPrivateKeyPEM(const PrivateKey& key) {
  switch (key.Algorithm()) {
    case KeyAlgorithm::kECDSA: {
      auto der = MarshalSEC1PrivateKey(key);
      if (!der.ok()) return der.error();
      return PemEncode("EC PRIVATE KEY", *der);
    }
    case KeyAlgorithm::kRSA: {
      auto der = MarshalPKCS1PrivateKey(key);
      if (!der.ok()) return der.error();
      return PemEncode("RSA PRIVATE KEY", *der);
    }
    // Also takes kUnknown: an empty key gets its "no key" error from encode, and other key types
    // are tried as PKCS #8.
    default: {
      auto der = MarshalPKCS8PrivateKey(key);
      if (!der.ok()) return der.error();
      return PemEncode("PRIVATE KEY", *der);
    }
  }
}

Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  std::string_view rest = pem;
  // rest is both input and output; the loop relies on PemDecode moving it past each block.
  while (auto block = PemDecode(rest, &rest)) {
    const std::string& type = block->type;
    // The suffix begins with a space, so the bare type needs its own test. The size check keeps
    // the subtraction from wrapping; "EC PRIVATE KEY" compares from 14 - 12 = 2.
    const bool is_key = type == "PRIVATE KEY" ||
                        (type.size() >= kSuffix.size() && type.compare(type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
    if (!is_key) continue;
    // "ENCRYPTED PRIVATE KEY" also ends in the suffix, so it has to be caught here. A block with
    // any header at all is refused as encrypted.
    if (type == "ENCRYPTED PRIVATE KEY" || !block->headers.empty())
      return Error("parsing private key: encrypted private keys are not supported");
    // The first key block decides: if it does not parse, later blocks are not tried.
    return ParsePrivateKeyDER(block->bytes);
  }
  return Error("parsing private key: no PEM private key block found");
}

}  // namespace ferni::lib::crypto
