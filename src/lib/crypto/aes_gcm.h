// AES-GCM on processors with vector AES and carry-less multiplication
// (VAES and VPCLMULQDQ, with AVX2 or AVX-512): sixteen blocks per step, the
// hash of a step reduced once. On such machines it seals about twice as fast
// as the system library, or more with AVX-512, and sealing is what TLS
// records spend most of their time on.
//
// 128- and 256-bit keys, 96-bit nonces, 16-byte tags. One message at a time:
// Start, Aad (any number of calls), Encrypt or Decrypt (any number of calls
// of any sizes), then Finish.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferni::lib::crypto {

class AesGcm {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Whether this processor (and the system) runs the vector code.
  static bool Supported();

  // Whether keys set from now on use 512-bit vectors, the default where the
  // processor has AVX-512; 256-bit ones otherwise. Turning it on fails where
  // AVX-512 is missing. (Tests run both.)
  static bool Wide();
  static bool SetWide(bool on);

  AesGcm() = default;
  AesGcm(const AesGcm&) = default;
  AesGcm& operator=(const AesGcm&) = default;
  ~AesGcm() { Wipe(); }

  // A 16- or 32-byte key; false (and no key) for another size. Only where
  // Supported() holds.
  bool SetKey(const uint8_t* key, std::size_t len);
  bool HasKey() const { return rounds_ != 0; }
  std::size_t KeySize() const { return rounds_ == 14 ? 32 : 16; }

  // Begins a message under the key.
  void Start(const uint8_t nonce[kNonceSize]);
  // Data to authenticate, before the message's first Encrypt or Decrypt
  // (false after it).
  bool Aad(const uint8_t* data, std::size_t n);
  // in and out may be the same buffer.
  void Encrypt(const uint8_t* in, uint8_t* out, std::size_t n);
  void Decrypt(const uint8_t* in, uint8_t* out, std::size_t n);
  // The message's tag.
  void Finish(uint8_t tag[kTagSize]);

  // Forgets the key and the message.
  void Wipe();

 private:
  template <bool Enc>
  void crypt(const uint8_t* in, uint8_t* out, std::size_t n);
  void endAad();

  alignas(64) uint8_t hpow_[16][16];  // H^16 .. H^1, in the hash's byte order
  alignas(32) uint8_t hkar_[16][16];  // each power's two halves added, in both halves
  alignas(16) uint8_t rk_[15][16];    // round keys
  alignas(16) uint8_t j0_[16];        // the nonce's first counter block
  alignas(16) uint8_t ctr_[16];       // the next counter block, byte-reversed
  alignas(16) uint8_t y_[16];         // the running hash, byte-reversed
  alignas(16) uint8_t ks_[16];        // key stream of a partial block
  alignas(16) uint8_t part_[16];      // a partial block of AAD or ciphertext
  uint64_t aad_len_ = 0;
  uint64_t data_len_ = 0;
  unsigned part_n_ = 0;
  int rounds_ = 0;
  bool wide_ = false;
  bool in_data_ = false;
};

}  // namespace ferni::lib::crypto
