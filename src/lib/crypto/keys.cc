/*
 * Implements counted sharing of OpenSSL keys and the operations on them: describing, generating,
 * signing, verifying and encoding the public half. KeyRef owns one reference to an EVP_PKEY, and
 * copies, Share and Public add references instead of duplicating key material. Signing and
 * verifying both go through digestFor, so the two sides agree on the digest for the same key and
 * name. An empty key is a valid state that the methods answer with a neutral value or an Error.
 */
#include "lib/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/base/format.h"
#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::crypto {

namespace detail {

KeyRef::KeyRef(const KeyRef& other) : pkey_(other.pkey_) {
  if (pkey_) EVP_PKEY_up_ref(pkey_);
}

KeyRef& KeyRef::operator=(const KeyRef& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped. If two objects already share a
    // key, its count goes 2, 3, 2 and the key stays alive throughout.
    if (other.pkey_) EVP_PKEY_up_ref(other.pkey_);
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
  }
  return *this;
}

KeyRef& KeyRef::operator=(KeyRef&& other) noexcept {
  // Without this test, moving an object onto itself would free its key and then null the pointer.
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
    other.pkey_ = nullptr;
  }
  return *this;
}

// EVP_PKEY_free ignores null, so empty and moved-from objects need no test.
KeyRef::~KeyRef() { EVP_PKEY_free(pkey_); }

KeyAlgorithm KeyRef::Algorithm() const {
  if (!pkey_) return KeyAlgorithm::kUnknown;
  switch (EVP_PKEY_get_base_id(pkey_)) {
    case EVP_PKEY_RSA:
      return KeyAlgorithm::kRSA;
    case EVP_PKEY_EC:
      return KeyAlgorithm::kECDSA;
    case EVP_PKEY_ED25519:
      return KeyAlgorithm::kEd25519;
    // RSA-PSS keys land here too, since they have a base id of their own.
    default:
      return KeyAlgorithm::kUnknown;
  }
}

std::string KeyRef::AlgorithmName() const {
  switch (Algorithm()) {
    case KeyAlgorithm::kRSA:
      return "RSA";
    case KeyAlgorithm::kECDSA:
      return "ECDSA";
    case KeyAlgorithm::kEd25519:
      return "Ed25519";
    case KeyAlgorithm::kUnknown:
      break;
  }
  if (!pkey_) return "none";
  // Reached for a key that is present but of a kind outside the enum.
  const char* name = EVP_PKEY_get0_type_name(pkey_);
  return name ? name : "unknown";
}

std::string KeyRef::Curve() const {
  if (Algorithm() != KeyAlgorithm::kECDSA) return "";
  char name[64];
  size_t len = 0;
  // The buffer has to hold the name and its terminator; a name that does not fit counts as a
  // failure and gives "".
  if (!EVP_PKEY_get_utf8_string_param(pkey_, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) {
    TakeOpenSSLErrors();
    return "";
  }
  // OpenSSL's own name is turned into the NIST one: prime256v1 becomes "P-256". A curve without a
  // NIST name, such as secp256k1, keeps OpenSSL's name.
  const int nid = OBJ_sn2nid(name);
  const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
  return nist ? nist : std::string(name, len);
}

int KeyRef::Bits() const { return pkey_ ? EVP_PKEY_get_bits(pkey_) : 0; }

}  // namespace detail

PublicKey PublicKey::Share(EVP_PKEY* pkey) {
  // Null is accepted and gives an empty key.
  if (pkey) EVP_PKEY_up_ref(pkey);
  return PublicKey(pkey);
}

PrivateKey PrivateKey::Share(EVP_PKEY* pkey) {
  if (pkey) EVP_PKEY_up_ref(pkey);
  return PrivateKey(pkey);
}

Result<std::string> PublicKey::MarshalPKIX() const {
  if (!pkey_) return Error("marshalling public key: no key");
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, and OpenSSLBytes frees it after the copy.
  const int len = i2d_PUBKEY(pkey_, &der);
  if (len <= 0) return OpenSSLError("marshalling public key");
  OpenSSLBytes owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
}

Result<PublicKey> PublicKey::ParsePKIX(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return OpenSSLError("parsing public key");
  // d2i_PUBKEY moves p past what it consumed, so any other position than the end means extra bytes
  // follow the key.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(key);
    return Error("parsing public key: trailing data");
  }
  return PublicKey::Adopt(key);
}

bool PublicKey::Equal(const PublicKey& other) const {
  // With at least one side empty, the pointers match only if both are null, so two empty keys are
  // equal.
  if (!pkey_ || !other.pkey_) return pkey_ == other.pkey_;
  // EVP_PKEY_eq can also return negative values, for example for keys of different types;
  // comparing with 1 turns those into false.
  return EVP_PKEY_eq(pkey_, other.pkey_) == 1;
}

namespace {

// The digest to use with a key: none for Ed25519, else the named one or SHA-256.
Result<const EVP_MD*> digestFor(EVP_PKEY* pkey, std::string_view digest_name) {
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519) {
    if (!digest_name.empty()) return Error("Ed25519 signs the message itself; no digest can be chosen");
    // A null digest is a success here, and the init calls need it for Ed25519. The cast gives it
    // the pointer type that Result holds.
    return static_cast<const EVP_MD*>(nullptr);
  }
  if (digest_name.empty()) return EVP_sha256();
  // The copy supplies the terminating NUL that a string_view does not promise.
  const EVP_MD* md = EVP_get_digestbyname(std::string(digest_name).c_str());
  if (!md) return Error(Sprintf("unknown digest %q", digest_name));
  return md;
}

}  // namespace

Error PublicKey::VerifySignature(std::string_view data, std::string_view signature,
                                 std::string_view digest_name) const {
  if (!pkey_) return Error("verifying signature: no key");
  auto md = digestFor(pkey_, digest_name);
  if (!md.ok()) return md.error();
  MdCtxHandle ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, *md, nullptr, pkey_) != 1)
    return OpenSSLError("verifying signature");
  // The one-shot call is required for Ed25519, which has no update and final steps.
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A mismatch gives 0 and other failures may give a negative value; the caller gets the same
  // error for both.
  if (ok != 1) {
    TakeOpenSSLErrors();
    return Error("signature verification failed");
  }
  return {};
}

// An empty private key gives an empty public key, through Share's null test.
PublicKey PrivateKey::Public() const {
  // The EVP_PKEY holds both halves; sharing it is enough for every public use.
  return PublicKey::Share(pkey_);
}

Result<std::string> PrivateKey::Sign(std::string_view data, std::string_view digest_name) const {
  if (!pkey_) return Error("signing: no key");
  auto md = digestFor(pkey_, digest_name);
  if (!md.ok()) return md.error();
  MdCtxHandle ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, *md, nullptr, pkey_) != 1) return OpenSSLError("signing");
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer, this call only reports the largest size the signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return OpenSSLError("signing");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
    return OpenSSLError("signing");
  // An ECDSA signature is DER and varies in length: for P-256 the bound is 72 bytes, but 70 or 71
  // is common. Without the trim, the zero padding would become part of the signature.
  sig.resize(len);
  return sig;
}

Result<PrivateKey> GenerateKey(KeyType type) {
  // Stays null if generation fails or type matches no case, so both end in the error below.
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kP256:
      key = EVP_EC_gen("P-256");
      break;
    case KeyType::kP384:
      key = EVP_EC_gen("P-384");
      break;
    case KeyType::kRSA2048:
      key = EVP_RSA_gen(2048);
      break;
    case KeyType::kRSA4096:
      key = EVP_RSA_gen(4096);
      break;
    case KeyType::kRSA8192:
      key = EVP_RSA_gen(8192);
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (!key) return OpenSSLError(Sprintf("generating %s key", KeyTypeName(type)));
  return PrivateKey::Adopt(key);
}

namespace {
struct KeyTypeNameEntry {
  std::string_view name;
  KeyType type;
};
// Serves both directions of the lookup, so names and types must each be unique. A new KeyType
// needs a row here and a case in GenerateKey.
constexpr KeyTypeNameEntry kKeyTypeNames[] = {
    {"p256", KeyType::kP256},       {"p384", KeyType::kP384},       {"rsa2048", KeyType::kRSA2048},
    {"rsa4096", KeyType::kRSA4096}, {"rsa8192", KeyType::kRSA8192}, {"ed25519", KeyType::kEd25519},
};
}  // namespace

Result<KeyType> ParseKeyType(std::string_view name) {
  for (const auto& e : kKeyTypeNames)
    if (e.name == name) return e.type;
  return Error(Sprintf("unknown key type %q", name));
}

std::string_view KeyTypeName(KeyType type) {
  for (const auto& e : kKeyTypeNames)
    if (e.type == type) return e.name;
  // Not a name that ParseKeyType accepts back.
  return "unknown";
}

}  // namespace ferni::lib::crypto
