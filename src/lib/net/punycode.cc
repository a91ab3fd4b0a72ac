/*
 * Converts domain names to ASCII. PunycodeToASCII splits a name at its dots, decodes each label
 * and hands those with non-ASCII characters to PunycodeEncode. That writes the ASCII characters
 * first, then variable-length numbers that tell a decoder which code point to insert where.
 */
#include "lib/net/punycode.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace ferni::lib::net {
namespace {

// The Punycode parameters of the Bootstring algorithm.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();

char encodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Derives the next bias from the delta just written, so that the digit thresholds suit numbers of
// similar size. The first delta is usually far larger, as it spans the jump from ASCII, and is
// therefore divided by more.
uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

Error overflow() { return Error("punycode: overflow"); }

}  // namespace

Result<std::string> PunycodeEncode(std::u32string_view label) {
  std::string out;
  out.reserve(label.size() + 8);
  for (char32_t c : label)
    if (c < kInitialN) out.push_back(static_cast<char>(c));
  const uint32_t basic = static_cast<uint32_t>(out.size());
  if (label.size() >= kMaxInt) return overflow();
  const uint32_t total = static_cast<uint32_t>(label.size());
  if (basic > 0) out.push_back('-');

  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  for (uint32_t handled = basic; handled < total;) {
    // The smallest code point not handled yet.
    uint32_t m = kMaxInt;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    // Dividing the remaining room avoids a product that could itself wrap before the comparison.
    if (m - n > (kMaxInt - delta) / (handled + 1)) return overflow();
    // Each code point skipped has handled + 1 possible insertion places. For "Bücher" this adds
    // (0xfc - 0x80) * 6 = 744; the "B" before the "ü" makes it 745, written below as "kva".
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      // Unsigned overflow wraps to 0, a value an increment gives in no other case.
      if (c < n && ++delta == 0) return overflow();
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      // A digit below its threshold ends the number, so no separator is needed between numbers.
      out.push_back(encodeDigit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    if (++delta == 0) return overflow();
    ++n;
  }
  return out;
}

Result<std::string> PunycodeToASCII(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Invalid UTF-8 needs a byte of 0x80 or above, so this shortcut cannot hide any.
  if (ascii) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  std::u32string runes;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    runes.clear();
    bool plain = true;
    for (std::string_view rest = label; !rest.empty();) {
      const DecodedRune r = DecodeRune(rest);
      if (r.invalid) return Error(Sprintf("punycode: invalid UTF-8 in label %q", label));
      if (r.rune >= 0x80) plain = false;
      runes.push_back(r.rune);
      rest.remove_prefix(r.size);
    }
    if (plain) {
      out += label;
    } else {
      Result<std::string> encoded = PunycodeEncode(runes);
      if (!encoded.ok()) return encoded.error();
      out += "xn--";
      out += *encoded;
    }
    // Leaving only after the last label is handled keeps a trailing dot in the output.
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace ferni::lib::net
