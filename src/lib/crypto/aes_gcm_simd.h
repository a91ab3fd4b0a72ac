// The vector pieces both widths of the AES-GCM code share (aes_gcm.cc and
// its two bulk passes): the target attributes, the hash's arithmetic on
// single blocks and one-block AES, and the bulk passes themselves.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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

namespace ferni::lib::crypto::gcm {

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

GCM_INLINE __m128i aesBlock(const __m128i* rk, int rounds, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
  for (int i = 1; i < rounds; ++i) x = _mm_aesenc_si128(x, rk[i]);
  return _mm_aesenclast_si128(x, rk[rounds]);
}

// Whole blocks from in to out under the round keys rk (R rounds), with the
// counter ctr (byte-reversed) and the running hash y (byte-reversed) and the
// powers H^16 .. H^1 in hpow; each advances the pointers, the counter and the
// hash past what it did.
// 512-bit vectors (AVX-512): fewer than 64 bytes are left.
template <bool Enc, int R>
GCM_TARGET_WIDE void BulkWide(const __m128i* rk, const uint8_t (*hpow)[16], __m128i& ctr, __m128i& y,
                              const uint8_t*& in, uint8_t*& out, std::size_t& n);
// 256-bit vectors (AVX2); hk holds each power's two halves added, in both
// halves. Fewer than 32 bytes are left.
template <bool Enc, int R>
GCM_TARGET void BulkNarrow(const __m128i* rk, const uint8_t (*hpow)[16], const uint8_t (*hk)[16], __m128i& ctr,
                           __m128i& y, const uint8_t*& in, uint8_t*& out, std::size_t& n);

}  // namespace ferni::lib::crypto::gcm
