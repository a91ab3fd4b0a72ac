// The bulk pass of AES-GCM with 256-bit vectors (AVX2 with VAES and
// VPCLMULQDQ): sixteen blocks per step in eight vectors, the hash of a step
// reduced once and worked in between the AES rounds of the next.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lib/crypto/aes_gcm_simd.h"

namespace ferni::lib::crypto::gcm {
namespace {

// Unreduced products of blocks by powers, accumulated lane by lane.
struct Products256 {
  __m256i lo, mid, hi;
};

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

}  // namespace

// Whole blocks with 256-bit vectors, sixteen and then two at a time; advances
// the pointers and the counter and hash past what it did (fewer than 32
// bytes are left). Sealing hashes each step's ciphertext during the next
// step; opening hashes a step's input during the step itself.
template <bool Enc, int R>
GCM_TARGET void BulkNarrow(const __m128i* rk, const uint8_t (*hpow)[16], const uint8_t (*hk)[16], __m128i& ctr,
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

template void BulkNarrow<true, 10>(const __m128i*, const uint8_t (*)[16], const uint8_t (*)[16], __m128i&, __m128i&,
                                   const uint8_t*&, uint8_t*&, std::size_t&);
template void BulkNarrow<true, 14>(const __m128i*, const uint8_t (*)[16], const uint8_t (*)[16], __m128i&, __m128i&,
                                   const uint8_t*&, uint8_t*&, std::size_t&);
template void BulkNarrow<false, 10>(const __m128i*, const uint8_t (*)[16], const uint8_t (*)[16], __m128i&,
                                    __m128i&, const uint8_t*&, uint8_t*&, std::size_t&);
template void BulkNarrow<false, 14>(const __m128i*, const uint8_t (*)[16], const uint8_t (*)[16], __m128i&,
                                    __m128i&, const uint8_t*&, uint8_t*&, std::size_t&);

}  // namespace ferni::lib::crypto::gcm
