/*
 * Computes xxHash64 through the xxhash library and FNV-1a by hand. The stream keeps the library's
 * state in its own bytes, and its constructor resets them so that Update and Sum64 start from a
 * valid state.
 */
#include "lib/base/hash.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace ferni::lib {

// The casts below let the library write into state_, so a mismatch in size must stop the build.
static_assert(sizeof(XXH64_state_t) == sizeof(XXHash64Stream) && alignof(XXH64_state_t) <= 8,
              "XXHash64Stream must hold the library's state exactly");

namespace {
XXH64_state_t* asState(unsigned char* p) { return reinterpret_cast<XXH64_state_t*>(p); }
const XXH64_state_t* asState(const unsigned char* p) { return reinterpret_cast<const XXH64_state_t*>(p); }
}  // namespace

uint64_t XXHash64(std::string_view data, uint64_t seed) { return XXH64(data.data(), data.size(), seed); }

XXHash64Stream::XXHash64Stream(uint64_t seed) { Reset(seed); }

void XXHash64Stream::Reset(uint64_t seed) { XXH64_reset(asState(state_), seed); }

void XXHash64Stream::Update(std::string_view data) { XXH64_update(asState(state_), data.data(), data.size()); }

uint64_t XXHash64Stream::Sum64() const { return XXH64_digest(asState(state_)); }

uint32_t FNV1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  // Bytes must be unsigned: a negative char would sign-extend and flip the upper bits of h.
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint64_t FNV1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace ferni::lib
