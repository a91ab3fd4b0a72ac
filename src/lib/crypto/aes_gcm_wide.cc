// The bulk pass of AES-GCM with 512-bit vectors (AVX-512): sixteen blocks
// per step in four vectors, the hash of a step reduced once.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lib/crypto/aes_gcm_simd.h"

// GCC 12 warns inside its own AVX-512 headers (their "undefined" vectors).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace ferni::lib::crypto::gcm {
namespace {

// Sums the four 128-bit lanes into one by xor, which is addition in the hash's field.
GCM_INLINE_WIDE __m128i lanesXor(__m512i v) {
  return _mm_xor_si128(_mm_xor_si128(_mm512_extracti32x4_epi32(v, 0), _mm512_extracti32x4_epi32(v, 1)),
                       _mm_xor_si128(_mm512_extracti32x4_epi32(v, 2), _mm512_extracti32x4_epi32(v, 3)));
}

// Unreduced products of blocks by powers, accumulated lane by lane.
struct Products512 {
  __m512i lo, mid, hi;
};

// Uses four multiplications per vector, with the middle term formed from both cross products. That
// is why this pass, unlike the narrow one, needs no table of summed halves.
GCM_INLINE_WIDE void mulAdd(Products512& p, __m512i x, __m512i h) {
  p.lo = _mm512_xor_si512(p.lo, _mm512_clmulepi64_epi128(x, h, 0x00));
  p.hi = _mm512_xor_si512(p.hi, _mm512_clmulepi64_epi128(x, h, 0x11));
  p.mid = _mm512_xor_si512(p.mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(x, h, 0x01),
                                                   _mm512_clmulepi64_epi128(x, h, 0x10)));
}

// Reduction is linear over xor, so summing all lanes first and reducing once gives the same result
// as reducing each product.
GCM_INLINE_WIDE __m128i reduceProducts(const Products512& p) {
  return combine(lanesXor(p.lo), lanesXor(p.mid), lanesXor(p.hi));
}

}  // namespace

// The four vectors are independent, so their rounds are interleaved: while one aesenc is still in
// flight the others can start, instead of each round waiting for the one before.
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
GCM_TARGET_WIDE void BulkWide(const __m128i* rk, const uint8_t (*hpow)[16], __m128i& ctr, __m128i& y, const uint8_t*& in,
                     uint8_t*& out, std::size_t& n) {
  const __m512i rev = _mm512_broadcast_i32x4(reverseMask());
  const __m512i step = _mm512_broadcast_i32x4(_mm_set_epi32(0, 0, 0, 4));
  // These are aligned loads, so hpow must sit on a 64-byte boundary, as hpow_ does. Each covers
  // four descending powers: h16 holds H^16 to H^13, and h4 holds H^4 to H^1.
  const __m512i h16 = _mm512_load_si512(hpow[0]);
  const __m512i h12 = _mm512_load_si512(hpow[4]);
  const __m512i h8 = _mm512_load_si512(hpow[8]);
  const __m512i h4 = _mm512_load_si512(hpow[12]);
  // The lanes hold ctr, ctr+1, ctr+2 and ctr+3. Only the low 32-bit word of each is added to, and
  // it wraps without a carry into the nonce, as GCM's counter requires.
  __m512i c = _mm512_add_epi32(_mm512_broadcast_i32x4(ctr),
                               _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  __m128i acc = y;
  while (n >= 256) {
    // The counter is kept reversed for arithmetic and turned back to block order just before
    // encryption.
    __m512i b0 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    __m512i b1 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    __m512i b2 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    __m512i b3 = _mm512_shuffle_epi8(c, rev);
    c = _mm512_add_epi32(c, step);
    // All 256 input bytes are read before any output is stored, so in and out may be the same
    // buffer and decryption can still hash the original ciphertext.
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
    // The running hash joins the first block only; the other lanes get zeros. Block i of the
    // sixteen is multiplied by H^(16-i), from H^16 for block 0 to H^1 for block 15, which equals
    // sixteen successive multiply-and-add steps.
    mulAdd(p, _mm512_xor_si512(_mm512_shuffle_epi8(Enc ? o0 : x0, rev), _mm512_zextsi128_si512(acc)), h16);
    mulAdd(p, _mm512_shuffle_epi8(Enc ? o1 : x1, rev), h12);
    mulAdd(p, _mm512_shuffle_epi8(Enc ? o2 : x2, rev), h8);
    mulAdd(p, _mm512_shuffle_epi8(Enc ? o3 : x3, rev), h4);
    acc = reduceProducts(p);
    in += 256;
    out += 256;
    n -= 256;
  }
  // With n = 400, one big step leaves 144 bytes, two of these leave 16, and the caller deals with
  // those.
  while (n >= 64) {
    const __m512i x = _mm512_loadu_si512(in);
    const __m512i o = _mm512_xor_si512(aes4<R>(rk, _mm512_shuffle_epi8(c, rev)), x);
    c = _mm512_add_epi32(c, step);
    _mm512_storeu_si512(out, o);
    Products512 p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    // Four blocks need only H^4 to H^1, so the last block again meets H^1.
    mulAdd(p, _mm512_xor_si512(_mm512_shuffle_epi8(Enc ? o : x, rev), _mm512_zextsi128_si512(acc)), h4);
    acc = reduceProducts(p);
    in += 64;
    out += 64;
    n -= 64;
  }
  // The lowest lane is the next unused counter: starting from 2, sixteen blocks leave it at 18.
  ctr = _mm512_castsi512_si128(c);
  y = acc;
}

// The template is defined in this source file, so the key sizes' round counts, 10 and 14, are
// instantiated here in both directions for callers elsewhere to link against.
template void BulkWide<true, 10>(const __m128i*, const uint8_t (*)[16], __m128i&, __m128i&, const uint8_t*&, uint8_t*&,
                                 std::size_t&);
template void BulkWide<true, 14>(const __m128i*, const uint8_t (*)[16], __m128i&, __m128i&, const uint8_t*&, uint8_t*&,
                                 std::size_t&);
template void BulkWide<false, 10>(const __m128i*, const uint8_t (*)[16], __m128i&, __m128i&, const uint8_t*&,
                                  uint8_t*&, std::size_t&);
template void BulkWide<false, 14>(const __m128i*, const uint8_t (*)[16], __m128i&, __m128i&, const uint8_t*&,
                                  uint8_t*&, std::size_t&);

}  // namespace ferni::lib::crypto::gcm
