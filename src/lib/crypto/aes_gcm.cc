#include "lib/crypto/aes_gcm.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

// GCC 12 warns inside its own AVX-512 headers (their "undefined" vectors).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Field elements of the hash are kept byte-reversed: a block loaded as a
// 128-bit integer and reversed has the coefficient of x^i at bit 127 - i, so
// carry-less products need one shift left, and reduction folds the low half
// (the high powers) back with x^128 = x^7 + x^2 + x + 1.

// Two widths of the bulk code: 256-bit vectors (AVX2) everywhere the
// processor has vector AES, 512-bit ones where it also has AVX-512.
#define GCM_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1,avx2,vaes,vpclmulqdq")))
#define GCM_INLINE GCM_TARGET inline __attribute__((always_inline))
#define GCM_TARGET_WIDE \
  __attribute__((target("aes,pclmul,ssse3,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))
#define GCM_INLINE_WIDE GCM_TARGET_WIDE inline __attribute__((always_inline))

namespace ferni::lib::crypto {
namespace {

GCM_INLINE __m128i reverseMask() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
GCM_INLINE __m128i reverse(__m128i x) { return _mm_shuffle_epi8(x, reverseMask()); }

GCM_INLINE __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
GCM_INLINE void store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// The bits that shifts right by 1, 2 and 7 push out of each 64-bit lane,
// at the top of the lane.
GCM_INLINE __m128i spill(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(x, 63), _mm_slli_epi64(x, 62)), _mm_slli_epi64(x, 57));
}

// The reduced product from its unreduced 256-bit halves (of byte-reversed
// factors).
GCM_INLINE __m128i reduce(__m128i lo, __m128i hi) {
  const __m128i cl = _mm_srli_epi64(lo, 63);
  const __m128i ch = _mm_srli_epi64(hi, 63);
  lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(cl, 8));
  hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(ch, 8)), _mm_srli_si128(cl, 8));
  // The bits the shifts below push out come back in at the top.
  lo = _mm_xor_si128(lo, _mm_slli_si128(spill(lo), 8));
  const __m128i s = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(lo, 1), _mm_srli_epi64(lo, 2)), _mm_srli_epi64(lo, 7));
  return _mm_xor_si128(_mm_xor_si128(hi, lo), _mm_xor_si128(s, _mm_srli_si128(spill(lo), 8)));
}

GCM_INLINE __m128i combine(__m128i lo, __m128i mid, __m128i hi) {
  return reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
}

GCM_INLINE __m128i gmul(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return combine(lo, mid, hi);
}

GCM_INLINE_WIDE __m128i lanesXor(__m512i v) {
  return _mm_xor_si128(_mm_xor_si128(_mm512_extracti32x4_epi32(v, 0), _mm512_extracti32x4_epi32(v, 1)),
                       _mm_xor_si128(_mm512_extracti32x4_epi32(v, 2), _mm512_extracti32x4_epi32(v, 3)));
}

// Unreduced products of blocks by powers, accumulated lane by lane.
struct Products512 {
  __m512i lo, mid, hi;
};
struct Products256 {
  __m256i lo, mid, hi;
};

GCM_INLINE_WIDE void mulAdd(Products512& p, __m512i x, __m512i h) {
  p.lo = _mm512_xor_si512(p.lo, _mm512_clmulepi64_epi128(x, h, 0x00));
  p.hi = _mm512_xor_si512(p.hi, _mm512_clmulepi64_epi128(x, h, 0x11));
  p.mid = _mm512_xor_si512(p.mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(x, h, 0x01),
                                                   _mm512_clmulepi64_epi128(x, h, 0x10)));
}

GCM_INLINE_WIDE __m128i reduceProducts(const Products512& p) {
  return combine(lanesXor(p.lo), lanesXor(p.mid), lanesXor(p.hi));
}

GCM_INLINE __m128i aesBlock(const __m128i* rk, int rounds, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
  for (int i = 1; i < rounds; ++i) x = _mm_aesenc_si128(x, rk[i]);
  return _mm_aesenclast_si128(x, rk[rounds]);
}

template <int R>
GCM_INLINE_WIDE void aes4x4(const __m128i* rk, __m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  __m512i k = _mm512_broadcast_i32x4(rk[0]);
  a = _mm512_xor_si512(a, k);
  b = _mm512_xor_si512(b, k);
  c = _mm512_xor_si512(c, k);
  d = _mm512_xor_si512(d, k);
#pragma GCC unroll 14
  for (int i = 1; i < R; ++i) {
    k = _mm512_broadcast_i32x4(rk[i]);
    a = _mm512_aesenc_epi128(a, k);
    b = _mm512_aesenc_epi128(b, k);
    c = _mm512_aesenc_epi128(c, k);
    d = _mm512_aesenc_epi128(d, k);
  }
  k = _mm512_broadcast_i32x4(rk[R]);
  a = _mm512_aesenclast_epi128(a, k);
  b = _mm512_aesenclast_epi128(b, k);
  c = _mm512_aesenclast_epi128(c, k);
  d = _mm512_aesenclast_epi128(d, k);
}

template <int R>
GCM_INLINE_WIDE __m512i aes4(const __m128i* rk, __m512i a) {
  a = _mm512_xor_si512(a, _mm512_broadcast_i32x4(rk[0]));
#pragma GCC unroll 14
  for (int i = 1; i < R; ++i) a = _mm512_aesenc_epi128(a, _mm512_broadcast_i32x4(rk[i]));
  return _mm512_aesenclast_epi128(a, _mm512_broadcast_i32x4(rk[R]));
}

// Whole blocks, sixteen and then four at a time; advances the pointers and
// the counter and hash past what it did (fewer than 64 bytes are left).
template <bool Enc, int R>
GCM_TARGET_WIDE void bulkWide(const __m128i* rk, const uint8_t (*hpow)[16], __m128i& ctr, __m128i& y, const uint8_t*& in,
                     uint8_t*& out, std::size_t& n) {
  const __m512i rev = _mm512_broadcast_i32x4(reverseMask());
  const __m512i step = _mm512_broadcast_i32x4(_mm_set_epi32(0, 0, 0, 4));
  const __m512i h16 = _mm512_load_si512(hpow[0]);
  const __m512i h12 = _mm512_load_si512(hpow[4]);
  const __m512i h8 = _mm512_load_si512(hpow[8]);
  const __m512i h4 = _mm512_load_si512(hpow[12]);
  __m512i c = _mm512_add_epi32(_mm512_broadcast_i32x4(ctr),
                               _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  __m128i acc = y;
  while (n >= 256) {
    __m512i b0 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    __m512i b1 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    __m512i b2 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    __m512i b3 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    const __m512i x0 = _mm512_loadu_si512(in);
    const __m512i x1 = _mm512_loadu_si512(in + 64);
    const __m512i x2 = _mm512_loadu_si512(in + 128);
    const __m512i x3 = _mm512_loadu_si512(in + 192);
    aes4x4<R>(rk, b0, b1, b2, b3);
    const __m512i o0 = _mm512_xor_si512(b0, x0);
    const __m512i o1 = _mm512_xor_si512(b1, x1);
    const __m512i o2 = _mm512_xor_si512(b2, x2);
    const __m512i o3 = _mm512_xor_si512(b3, x3);
    _mm512_storeu_si512(out, o0);
    _mm512_storeu_si512(out + 64, o1);
    _mm512_storeu_si512(out + 128, o2);
    _mm512_storeu_si512(out + 192, o3);
    Products512 p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    mulAdd(p, _mm512_xor_si512(_mm512_shuffle_epi8(Enc ? o0 : x0, rev), _mm512_zextsi128_si512(acc)), h16);
    mulAdd(p, _mm512_shuffle_epi8(Enc ? o1 : x1, rev), h12);
    mulAdd(p, _mm512_shuffle_epi8(Enc ? o2 : x2, rev), h8);
    mulAdd(p, _mm512_shuffle_epi8(Enc ? o3 : x3, rev), h4);
    acc = reduceProducts(p);
    in += 256;
    out += 256;
    n -= 256;
  }
  while (n >= 64) {
    const __m512i x = _mm512_loadu_si512(in);
    const __m512i o = _mm512_xor_si512(aes4<R>(rk, _mm512_shuffle_epi8(c, rev)), x);
    c = _mm512_add_epi32(c, step);
    _mm512_storeu_si512(out, o);
    Products512 p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    mulAdd(p, _mm512_xor_si512(_mm512_shuffle_epi8(Enc ? o : x, rev), _mm512_zextsi128_si512(acc)), h4);
    acc = reduceProducts(p);
    in += 64;
    out += 64;
    n -= 64;
  }
  ctr = _mm512_castsi512_si128(c);
  y = acc;
}

// Karatsuba: the middle product from the halves' sums (hk holds each power's,
// in both halves), which takes one multiplication fewer per block; the
// middle term is mid + lo + hi once summed.
GCM_INLINE void mulAdd(Products256& p, __m256i x, __m256i h, __m256i hk) {
  p.lo = _mm256_xor_si256(p.lo, _mm256_clmulepi64_epi128(x, h, 0x00));
  p.hi = _mm256_xor_si256(p.hi, _mm256_clmulepi64_epi128(x, h, 0x11));
  const __m256i xk = _mm256_xor_si256(x, _mm256_shuffle_epi32(x, 0x4e));
  p.mid = _mm256_xor_si256(p.mid, _mm256_clmulepi64_epi128(xk, hk, 0x00));
}

GCM_INLINE __m128i lanesXor(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

GCM_INLINE __m128i reduceProducts(const Products256& p) {
  const __m128i lo = lanesXor(p.lo), hi = lanesXor(p.hi);
  return combine(lo, _mm_xor_si128(lanesXor(p.mid), _mm_xor_si128(lo, hi)), hi);
}

// Hashes pair j of the K pairs at `hashed` into p, pair 0 taking acc in.
template <int K>
GCM_INLINE void hashPair(Products256& p, const uint8_t (*hpow)[16], const uint8_t (*hk)[16], __m128i acc,
                         const uint8_t* hashed, int j) {
  const __m256i rev = _mm256_broadcastsi128_si256(reverseMask());
  __m256i g = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hashed + 32 * j)), rev);
  if (j == 0) g = _mm256_xor_si256(g, _mm256_zextsi128_si256(acc));
  // The pair's blocks take the powers that bring them to the end of the K pairs.
  const int at = 16 - 2 * K + 2 * j;
  mulAdd(p, g, _mm256_load_si256(reinterpret_cast<const __m256i*>(hpow[at])),
         _mm256_load_si256(reinterpret_cast<const __m256i*>(hk[at])));
}

// One step over K pairs of blocks: with Crypt, the next K pairs of counter
// blocks go through the rounds and in becomes out; with Hash, the K pairs at
// `hashed` join the hash. The two are interleaved so that the AES and the
// multiplication units work side by side (`hashed` may be `in`: it is read
// before out is written).
template <int R, int K, bool Crypt, bool Hash>
GCM_INLINE void step(const __m128i* rk, const uint8_t (*hpow)[16], const uint8_t (*hk)[16], __m256i& c, __m128i& acc,
                     const uint8_t* in, uint8_t* out, const uint8_t* hashed) {
  const __m256i rev = _mm256_broadcastsi128_si256(reverseMask());
  const __m256i two = _mm256_broadcastsi128_si256(_mm_set_epi32(0, 0, 0, 2));
  __m256i b[K];
  Products256 p{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  if constexpr (Crypt) {
    const __m256i k = _mm256_broadcastsi128_si256(rk[0]);
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
      b[j] = _mm256_xor_si256(_mm256_shuffle_epi8(c, rev), k);
      c = _mm256_add_epi32(c, two);
    }
  }
#pragma GCC unroll 14
  for (int i = 1; i < R; ++i) {
    if constexpr (Crypt) {
      const __m256i k = _mm256_broadcastsi128_si256(rk[i]);
#pragma GCC unroll 8
      for (int j = 0; j < K; ++j) b[j] = _mm256_aesenc_epi128(b[j], k);
    }
    if constexpr (Hash) {
      if (i <= K) hashPair<K>(p, hpow, hk, acc, hashed, i - 1);
    }
  }
  if constexpr (Hash) {
#pragma GCC unroll 8
    for (int j = R - 1; j < K; ++j) hashPair<K>(p, hpow, hk, acc, hashed, j);
  }
  if constexpr (Crypt) {
    const __m256i k = _mm256_broadcastsi128_si256(rk[R]);
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j),
                          _mm256_xor_si256(_mm256_aesenclast_epi128(b[j], k), x));
    }
  }
  if constexpr (Hash) acc = reduceProducts(p);
}

// Whole blocks with 256-bit vectors, sixteen and then two at a time; advances
// the pointers and the counter and hash past what it did (fewer than 32
// bytes are left). Sealing hashes each step's ciphertext during the next
// step; opening hashes a step's input during the step itself.
template <bool Enc, int R>
GCM_TARGET void bulkNarrow(const __m128i* rk, const uint8_t (*hpow)[16], const uint8_t (*hk)[16], __m128i& ctr,
                           __m128i& y, const uint8_t*& in, uint8_t*& out, std::size_t& n) {
  __m256i c = _mm256_add_epi32(_mm256_broadcastsi128_si256(ctr), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
  __m128i acc = y;
  if (n >= 256) {
    if constexpr (Enc) {
      step<R, 8, true, false>(rk, hpow, hk, c, acc, in, out, nullptr);
      for (in += 256, out += 256, n -= 256; n >= 256; in += 256, out += 256, n -= 256)
        step<R, 8, true, true>(rk, hpow, hk, c, acc, in, out, out - 256);
      step<R, 8, false, true>(rk, hpow, hk, c, acc, nullptr, nullptr, out - 256);
    } else {
      for (; n >= 256; in += 256, out += 256, n -= 256) step<R, 8, true, true>(rk, hpow, hk, c, acc, in, out, in);
    }
  }
  for (; n >= 32; in += 32, out += 32, n -= 32) {
    if constexpr (Enc) {
      step<R, 1, true, false>(rk, hpow, hk, c, acc, in, out, nullptr);
      step<R, 1, false, true>(rk, hpow, hk, c, acc, nullptr, nullptr, out);
    } else {
      step<R, 1, true, true>(rk, hpow, hk, c, acc, in, out, in);
    }
  }
  ctr = _mm256_castsi256_si128(c);
  y = acc;
}

GCM_INLINE __m128i expand128(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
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
#define STEP(i, rcon)                                                               \
  rk[i] = expand128(rk[i - 2], _mm_aeskeygenassist_si128(rk[i - 1], rcon));         \
  if ((i) + 1 < 15) rk[(i) + 1] = expand256b(rk[i - 1], rk[i])
  STEP(2, 0x01); STEP(4, 0x02); STEP(6, 0x04); STEP(8, 0x08); STEP(10, 0x10); STEP(12, 0x20); STEP(14, 0x40);
#undef STEP
}

bool hasWideVectors() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return AesGcm::Supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
  }();
  return ok;
}

std::atomic<bool> g_wide{hasWideVectors()};

}  // namespace

bool AesGcm::Supported() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq");
  }();
  return ok;
}

bool AesGcm::Wide() { return g_wide.load(std::memory_order_relaxed); }

bool AesGcm::SetWide(bool on) {
  if (on && !hasWideVectors()) return false;
  g_wide.store(on, std::memory_order_relaxed);
  return true;
}

GCM_TARGET bool AesGcm::SetKey(const uint8_t* key, std::size_t len) {
  Wipe();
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
  const __m128i h = reverse(aesBlock(rk, rounds_, _mm_setzero_si128()));
  __m128i p = h;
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
  if (part_n_ > 0) {
    // The rest of the key stream block an earlier call began.
    while (part_n_ < 16 && n > 0) {
      const uint8_t x = *in++;
      const uint8_t o = static_cast<uint8_t>(x ^ ks_[part_n_]);
      *out++ = o;
      part_[part_n_++] = Enc ? o : x;
      --n;
    }
    if (part_n_ == 16) {
      y = gmul(_mm_xor_si128(y, reverse(load(part_))), h);
      part_n_ = 0;
    }
  }
  if (n >= 32) {
    if (wide_) {
      if (rounds_ == 10) {
        bulkWide<Enc, 10>(rk, hpow_, ctr, y, in, out, n);
      } else {
        bulkWide<Enc, 14>(rk, hpow_, ctr, y, in, out, n);
      }
    }
    if (rounds_ == 10) {
      bulkNarrow<Enc, 10>(rk, hpow_, hkar_, ctr, y, in, out, n);
    } else {
      bulkNarrow<Enc, 14>(rk, hpow_, hkar_, ctr, y, in, out, n);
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
