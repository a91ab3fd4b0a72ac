// Fast non-cryptographic hashes.
#pragma once

#include <cstdint>
#include <string_view>

namespace ferni::lib {

// xxHash64 of data with the given seed.
uint64_t XXHash64(std::string_view data, uint64_t seed = 0);

// xxHash64 over data fed in pieces: the same digest as XXHash64 of the
// concatenation.
class XXHash64Stream {
 public:
  explicit XXHash64Stream(uint64_t seed = 0);
  void Reset(uint64_t seed = 0);
  void Update(std::string_view data);
  // The digest of everything fed so far; feeding may continue.
  uint64_t Sum64() const;

 private:
  alignas(8) unsigned char state_[88];  // the library's XXH64 state, kept inline
};

// FNV-1a with the standard offset basis and prime.
uint32_t FNV1a32(std::string_view data);
uint64_t FNV1a64(std::string_view data);

}  // namespace ferni::lib
