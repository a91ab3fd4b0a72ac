/*
 * Expands an AES key, precomputes sixteen powers of the hash key, then encrypts or decrypts one
 * message incrementally while hashing its ciphertext. SetKey must succeed before Start; Start then
 * sets up the counter and hash that Aad, crypt and Finish carry forward in ctr_ and y_. part_ and
 * part_n_ hold an unfinished block between calls, first of AAD and later of ciphertext, with
 * in_data_ marking the switch. Large runs go to the bulk passes, and crypt handles what they
 * leave.
 */
#include "lib/crypto/aes_gcm.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "lib/crypto/aes_gcm_simd.h"

namespace ferni::lib::crypto {

using namespace gcm;

namespace {

GCM_INLINE __m128i expand128(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  // Three shift-and-xor rounds turn words (a, b, c, d) into the running sums (a, a^b, a^b^c,
  // a^b^c^d), the chain the key schedule defines.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

// The second half-step of the 256-bit schedule: SubWord without rotation.
GCM_INLINE __m128i expand256b(__m128i key, __m128i prev) {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, 0), 0xaa);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

GCM_TARGET void expandKey128(const uint8_t* key, __m128i* rk) {
  rk[0] = load(key);
#define STEP(i, rcon) rk[i] = expand128(rk[i - 1], _mm_aeskeygenassist_si128(rk[i - 1], rcon))
  STEP(1, 0x01); STEP(2, 0x02); STEP(3, 0x04); STEP(4, 0x08); STEP(5, 0x10);
  STEP(6, 0x20); STEP(7, 0x40); STEP(8, 0x80); STEP(9, 0x1b); STEP(10, 0x36);
#undef STEP
}

GCM_TARGET void expandKey256(const uint8_t* key, __m128i* rk) {
  rk[0] = load(key);
  rk[1] = load(key + 16);
// Each step yields two round keys from the previous two. The last, at 14, yields one, because rk
// has only 15 entries.
#define STEP(i, rcon)                                                               \
  rk[i] = expand128(rk[i - 2], _mm_aeskeygenassist_si128(rk[i - 1], rcon));         \
  if ((i) + 1 < 15) rk[(i) + 1] = expand256b(rk[i - 1], rk[i])
  STEP(2, 0x01); STEP(4, 0x02); STEP(6, 0x04); STEP(8, 0x08); STEP(10, 0x10); STEP(12, 0x20); STEP(14, 0x40);
#undef STEP
}

// VAES and VPCLMULQDQ, from CPUID leaf 7 (ECX bits 9 and 10): not every
// compiler can name them to __builtin_cpu_supports. The AVX2 check beside
// this one covers the system's saving of the wide registers.
bool hasVectorAes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The call returns zero where the processor has no leaf 7, which counts as unsupported.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 9)) != 0 && (ecx & (1u << 10)) != 0;
}

bool hasWideVectors() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return AesGcm::Supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
  }();
  return ok;
}

// Asked for when a key is set, not at start-up.
std::atomic<bool>& wideChoice() {
  static std::atomic<bool> wide{hasWideVectors()};
  return wide;
}

}  // namespace

bool AesGcm::Supported() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2") &&
           hasVectorAes();
  }();
  return ok;
}

// Relaxed order is enough: the flag publishes no other data.
bool AesGcm::Wide() { return wideChoice().load(std::memory_order_relaxed); }

bool AesGcm::SetWide(bool on) {
  if (on && !hasWideVectors()) return false;
  wideChoice().store(on, std::memory_order_relaxed);
  return true;
}

GCM_TARGET bool AesGcm::SetKey(const uint8_t* key, std::size_t len) {
  // Wiping first means a refused length leaves rounds_ at 0, so HasKey() is false even if a key
  // was set before.
  Wipe();
  // The width is fixed per key here; a later SetWide does not change this object.
  wide_ = Wide();
  __m128i rk[15];
  if (len == 16) {
    expandKey128(key, rk);
    rounds_ = 10;
  } else if (len == 32) {
    expandKey256(key, rk);
    rounds_ = 14;
  } else {
    return false;
  }
  for (int i = 0; i <= rounds_; ++i) store(rk_[i], rk[i]);
  // The hash key H is the encryption of the zero block.
  const __m128i h = reverse(aesBlock(rk, rounds_, _mm_setzero_si128()));
  __m128i p = h;
  // Powers are stored downwards, H^1 at index 15 and H^16 at index 0, so a vector loaded from
  // index 12 holds H^4 to H^1 in the order of the blocks they multiply.
  for (int i = 15; i >= 0; --i) {
    store(hpow_[i], p);
    const __m128i sum = _mm_xor_si128(p, _mm_shuffle_epi32(p, 0x4e));
    store(hkar_[i], sum);
    if (i > 0) p = gmul(p, h);
  }
  OPENSSL_cleanse(rk, sizeof rk);
  return true;
}

GCM_TARGET void AesGcm::Start(const uint8_t nonce[kNonceSize]) {
  std::memcpy(j0_, nonce, kNonceSize);
  j0_[12] = j0_[13] = j0_[14] = 0;
  j0_[15] = 1;
  // Data starts at counter 2, since the block with counter 1 is kept for masking the tag in
  // Finish.
  store(ctr_, _mm_add_epi32(reverse(load(j0_)), _mm_set_epi32(0, 0, 0, 1)));
  std::memset(y_, 0, sizeof y_);
  aad_len_ = data_len_ = 0;
  part_n_ = 0;
  in_data_ = false;
}

GCM_TARGET bool AesGcm::Aad(const uint8_t* data, std::size_t n) {
  if (in_data_) return false;
  aad_len_ += n;
  const __m128i h = load(hpow_[15]);
  __m128i y = load(y_);
  // Complete the pending block first. Calls of 5 and then 20 bytes take 11 to fill it, hash it,
  // and leave 9 pending.
  if (part_n_ > 0) {
    const std::size_t take = n < 16 - part_n_ ? n : 16 - part_n_;
    std::memcpy(part_ + part_n_, data, take);
    part_n_ += static_cast<unsigned>(take);
    data += take;
    n -= take;
    if (part_n_ < 16) return true;
    y = gmul(_mm_xor_si128(y, reverse(load(part_))), h);
    part_n_ = 0;
  }
  for (; n >= 16; data += 16, n -= 16) y = gmul(_mm_xor_si128(y, reverse(load(data))), h);
  if (n > 0) {
    // Zeroing the whole block now lets endAad hash it as already padded.
    std::memset(part_, 0, sizeof part_);
    std::memcpy(part_, data, n);
    part_n_ = static_cast<unsigned>(n);
  }
  store(y_, y);
  return true;
}

GCM_TARGET void AesGcm::endAad() {
  if (part_n_ > 0) {
    // (part_ is zero past its bytes.)
    store(y_, gmul(_mm_xor_si128(load(y_), reverse(load(part_))), load(hpow_[15])));
    part_n_ = 0;
  }
  in_data_ = true;
}

template <bool Enc>
GCM_TARGET void AesGcm::crypt(const uint8_t* in, uint8_t* out, std::size_t n) {
  if (!in_data_) endAad();
  data_len_ += n;
  const __m128i* rk = reinterpret_cast<const __m128i*>(rk_);
  const __m128i h = load(hpow_[15]);
  __m128i y = load(y_);
  __m128i ctr = load(ctr_);
  // At this point part_ can only hold ciphertext, because endAad has cleared any AAD remainder.
  if (part_n_ > 0) {
    // The rest of the key stream block an earlier call began.
    while (part_n_ < 16 && n > 0) {
      const uint8_t x = *in++;
      const uint8_t o = static_cast<uint8_t>(x ^ ks_[part_n_]);
      *out++ = o;
      // The hash covers ciphertext, which is the output when encrypting and the input when
      // decrypting.
      part_[part_n_++] = Enc ? o : x;
      --n;
    }
    if (part_n_ == 16) {
      y = gmul(_mm_xor_si128(y, reverse(load(part_))), h);
      part_n_ = 0;
    }
  }
  // The wide pass can leave up to 63 bytes, so the narrow one follows it. With n = 300, wide takes
  // 256, narrow takes 32, and the last 12 go to the tail below.
  if (n >= 32) {
    if (wide_) {
      if (rounds_ == 10) {
        BulkWide<Enc, 10>(rk, hpow_, ctr, y, in, out, n);
      } else {
        BulkWide<Enc, 14>(rk, hpow_, ctr, y, in, out, n);
      }
    }
    if (rounds_ == 10) {
      BulkNarrow<Enc, 10>(rk, hpow_, hkar_, ctr, y, in, out, n);
    } else {
      BulkNarrow<Enc, 14>(rk, hpow_, hkar_, ctr, y, in, out, n);
    }
  }
  for (; n >= 16; in += 16, out += 16, n -= 16) {
    const __m128i x = load(in);
    const __m128i o = _mm_xor_si128(x, aesBlock(rk, rounds_, reverse(ctr)));
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
    store(out, o);
    y = gmul(_mm_xor_si128(y, reverse(Enc ? o : x)), h);
  }
  if (n > 0) {
    // The whole key stream block is saved and its counter spent, so the next call continues from
    // ks_[part_n_] rather than encrypting a new block.
    store(ks_, aesBlock(rk, rounds_, reverse(ctr)));
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
    std::memset(part_, 0, sizeof part_);
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t x = in[i];
      const uint8_t o = static_cast<uint8_t>(x ^ ks_[i]);
      out[i] = o;
      part_[i] = Enc ? o : x;
    }
    part_n_ = static_cast<unsigned>(n);
  }
  store(y_, y);
  store(ctr_, ctr);
}

void AesGcm::Encrypt(const uint8_t* in, uint8_t* out, std::size_t n) { crypt<true>(in, out, n); }
void AesGcm::Decrypt(const uint8_t* in, uint8_t* out, std::size_t n) { crypt<false>(in, out, n); }

GCM_TARGET void AesGcm::Finish(uint8_t tag[kTagSize]) {
  if (!in_data_) endAad();
  const __m128i h = load(hpow_[15]);
  __m128i y = load(y_);
  if (part_n_ > 0) {
    y = gmul(_mm_xor_si128(y, reverse(load(part_))), h);
    part_n_ = 0;
  }
  // Lengths are hashed in bits, AAD in the high half. They are built as integers, which is already
  // the hash's reversed order, so no reverse is needed.
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aad_len_ * 8), static_cast<long long>(data_len_ * 8));
  y = gmul(_mm_xor_si128(y, lengths), h);
  const __m128i* rk = reinterpret_cast<const __m128i*>(rk_);
  store(tag, _mm_xor_si128(reverse(y), aesBlock(rk, rounds_, load(j0_))));
}

void AesGcm::Wipe() {
  OPENSSL_cleanse(this, sizeof *this);
  rounds_ = 0;
}

}  // namespace ferni::lib::crypto
