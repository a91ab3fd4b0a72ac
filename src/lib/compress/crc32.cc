#include "lib/compress/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ferni::lib::compress {

uint32_t Crc32Portable(uint32_t crc, std::string_view data) {
  constexpr size_t kMax = std::numeric_limits<uInt>::max();
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMax);
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    data.remove_prefix(n);
  }
  return crc;
}

#if defined(__x86_64__)
namespace {

// Folding constants: x^n mod P for the fold distances, bit-reflected and
// shifted to match the reflected register layout, then the Barrett pair.
constexpr long long kFold4Lo = 0x154442bd4, kFold4Hi = 0x1c6e41596;  // 512 bits on
constexpr long long kFold1Lo = 0x1751997d0, kFold1Hi = 0x0ccaa009e;  // 128 bits on
constexpr long long kFold64 = 0x163cd6124;
constexpr long long kPoly = 0x1db710641, kMu = 0x1f7011641;

[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// state is the running register (the CRC inverted); n >= 64 and a multiple
// of 16. Returns the register after the bytes.
[[gnu::target("pclmul,sse4.1")]] uint32_t foldBlocks(uint32_t state, const char* p, size_t n) {
  const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  __m128i k = _mm_set_epi64x(kFold4Hi, kFold4Lo);
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
  }
  k = _mm_set_epi64x(kFold1Hi, kFold1Lo);
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k, load(p));

  // 128 bits to 64, appending the 32 zero bits the CRC's definition implies.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k64 = _mm_set_epi64x(0, kFold64);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k64, 0x00));
  // Barrett reduction, 64 bits to 32.
  const __m128i pm = _mm_set_epi64x(kMu, kPoly);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), pm, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), pm, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool haveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view data) {
  // Below a few blocks the table walk is as quick.
  if (data.size() < 256 || !haveClmul()) return Crc32Portable(crc, data);
  const size_t bulk = data.size() & ~size_t{15};
  crc = ~foldBlocks(~crc, data.data(), bulk);
  return Crc32Portable(crc, data.substr(bulk));
}
#else
uint32_t Crc32(uint32_t crc, std::string_view data) { return Crc32Portable(crc, data); }
#endif

}  // namespace ferni::lib::compress
