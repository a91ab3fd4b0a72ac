// Asymmetric keys: private keys that sign (ECDSA, RSA, Ed25519) and their
// public halves. Both are cheap to copy (the underlying key is shared and
// never changed) and safe to use from many threads at once.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::crypto {

enum class KeyAlgorithm : uint8_t { kUnknown, kRSA, kECDSA, kEd25519 };

// The kinds of key GenerateKey makes.
enum class KeyType : uint8_t { kP256, kP384, kRSA2048, kRSA4096, kRSA8192, kEd25519 };

namespace detail {
// Shared base of both key kinds: one counted reference to an EVP_PKEY.
class KeyRef {
 public:
  KeyRef() = default;
  KeyRef(const KeyRef& other);
  KeyRef(KeyRef&& other) noexcept : pkey_(other.pkey_) { other.pkey_ = nullptr; }
  KeyRef& operator=(const KeyRef& other);
  KeyRef& operator=(KeyRef&& other) noexcept;
  ~KeyRef();

  bool empty() const { return pkey_ == nullptr; }
  explicit operator bool() const { return pkey_ != nullptr; }
  // Borrowed; valid while this object lives.
  EVP_PKEY* get() const { return pkey_; }

  KeyAlgorithm Algorithm() const;
  // "RSA", "ECDSA", "Ed25519", else OpenSSL's name of the key type.
  std::string AlgorithmName() const;
  // The curve of an ECDSA key ("P-256", "P-384", "P-521"), else "".
  std::string Curve() const;
  // Modulus size for RSA, field size for ECDSA, 256 for Ed25519.
  int Bits() const;

 protected:
  explicit KeyRef(EVP_PKEY* owned) : pkey_(owned) {}
  EVP_PKEY* pkey_ = nullptr;
};
}  // namespace detail

class PublicKey : public detail::KeyRef {
 public:
  PublicKey() = default;
  // Takes ownership of one reference.
  static PublicKey Adopt(EVP_PKEY* pkey) { return PublicKey(pkey); }
  // Shares key (takes a new reference).
  static PublicKey Share(EVP_PKEY* pkey);

  // DER SubjectPublicKeyInfo.
  Result<std::string> MarshalPKIX() const;
  static Result<PublicKey> ParsePKIX(std::string_view der);

  // Same key material.
  bool Equal(const PublicKey& other) const;
  // Checks a signature made by the matching private key over data (the
  // digest is SHA-256 for ECDSA and RSA PKCS #1 v1.5, none for Ed25519,
  // unless digest_name names another).
  Error VerifySignature(std::string_view data, std::string_view signature, std::string_view digest_name = {}) const;

 private:
  using KeyRef::KeyRef;
};

class PrivateKey : public detail::KeyRef {
 public:
  PrivateKey() = default;
  // Takes ownership of one reference. The key must hold private material.
  static PrivateKey Adopt(EVP_PKEY* pkey) { return PrivateKey(pkey); }
  static PrivateKey Share(EVP_PKEY* pkey);

  PublicKey Public() const;

  // Signs data: ECDSA and RSA (PKCS #1 v1.5) over a SHA-256 digest unless
  // digest_name names another ("SHA384", ...); Ed25519 signs data itself.
  Result<std::string> Sign(std::string_view data, std::string_view digest_name = {}) const;

 private:
  using KeyRef::KeyRef;
};

Result<PrivateKey> GenerateKey(KeyType type);

// Key types by name: "p256", "p384", "rsa2048", "rsa4096", "rsa8192",
// "ed25519" (exact).
Result<KeyType> ParseKeyType(std::string_view name);
std::string_view KeyTypeName(KeyType type);

}  // namespace ferni::lib::crypto
