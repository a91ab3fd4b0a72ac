#include "lib/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "lib/base/format.h"

namespace ferni::lib {

namespace {

[[noreturn]] void badArgument(const char* what) {
  std::fprintf(stderr, "%s: invalid argument\n", what);
  std::abort();
}

Error openSSLRandError() {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("reading random bytes: %s", std::string_view(buf));
}

uint64_t splitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256**: small state, fast, good statistical quality.
class Xoshiro256 {
 public:
  Xoshiro256() {
    uint64_t seed;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // No system entropy: still give each thread its own sequence.
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>{}(std::this_thread::get_id());
    }
    for (uint64_t& w : s_) w = splitMix64(seed);
  }

  uint64_t next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

Xoshiro256& threadGenerator() {
  thread_local Xoshiro256 gen;
  return gen;
}

}  // namespace

Error CryptoRandFill(std::span<uint8_t> out) {
  while (!out.empty()) {
    int chunk = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
    if (RAND_bytes(out.data(), chunk) != 1) return openSSLRandError();
    out = out.subspan(static_cast<size_t>(chunk));
  }
  return {};
}

Result<std::string> CryptoRandBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = CryptoRandFill({reinterpret_cast<uint8_t*>(out.data()), out.size()})) return err;
  return out;
}

Result<uint64_t> CryptoRandN(uint64_t n) {
  if (n == 0) badArgument("CryptoRandN");
  // Multiply and reject the few draws that would favour some results.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    uint64_t x;
    if (Error err = CryptoRandFill({reinterpret_cast<uint8_t*>(&x), sizeof x})) return err;
    unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
    if (static_cast<uint64_t>(m) >= threshold) return static_cast<uint64_t>(m >> 64);
  }
}

Result<std::string> CryptoRandText(size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) badArgument("CryptoRandText");
  // One byte per character, rejecting the bytes past the last whole multiple
  // of the alphabet size so that every character is equally likely.
  const unsigned k = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % k;
  std::string out;
  out.reserve(n);
  uint8_t buf[128];
  while (out.size() < n) {
    size_t want = std::min(sizeof buf, n - out.size() + 8);
    if (Error err = CryptoRandFill({buf, want})) return err;
    for (size_t i = 0; i < want && out.size() < n; i++) {
      if (buf[i] < limit) out.push_back(alphabet[buf[i] % k]);
    }
  }
  return out;
}

uint64_t FastRandUint64() { return threadGenerator().next(); }

uint64_t FastRandN(uint64_t n) {
  if (n == 0) badArgument("FastRandN");
  // Multiply and reject the few draws that would favour some results; the
  // division is needed only when the first draw falls in that zone.
  Xoshiro256& gen = threadGenerator();
  unsigned __int128 m = static_cast<unsigned __int128>(gen.next()) * n;
  if (static_cast<uint64_t>(m) < n) {
    const uint64_t threshold = (0 - n) % n;
    while (static_cast<uint64_t>(m) < threshold) m = static_cast<unsigned __int128>(gen.next()) * n;
  }
  return static_cast<uint64_t>(m >> 64);
}

double FastRandFloat64() { return static_cast<double>(FastRandUint64() >> 11) * 0x1.0p-53; }

}  // namespace ferni::lib
