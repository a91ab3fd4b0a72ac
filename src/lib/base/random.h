// Random numbers: the system's cryptographically secure generator for
// secrets and identifiers, and a fast per-thread generator for load
// balancing and jitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib {

// Fills out with cryptographically secure random bytes.
Error CryptoRandFill(std::span<uint8_t> out);
Result<std::string> CryptoRandBytes(size_t n);
// A uniform integer in [0, n), without modulo bias; n must be positive.
Result<uint64_t> CryptoRandN(uint64_t n);
// n characters, each drawn independently and uniformly from alphabet (a set
// of 1 to 256 bytes).
Result<std::string> CryptoRandText(size_t n, std::string_view alphabet);

// Fast pseudo-random numbers, seeded per thread from the system's generator
// and safe to call from any thread. Not for secrets.
uint64_t FastRandUint64();
// A uniform integer in [0, n), without modulo bias; n must be positive.
uint64_t FastRandN(uint64_t n);
// A uniform double in [0, 1).
double FastRandFloat64();

}  // namespace ferni::lib
