/*
 * Makes random UUIDs and converts between their 16 bytes and text. Parse chooses the form by
 * length, strips a prefix or braces down to the 36-character form, and reads the hex pairs at the
 * same offsets where String writes them, so that String's output parses back to the same bytes.
 */
#include "lib/base/uuid.h"

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace ferni::lib {

namespace {

// Joins two hex digits, the high half first: 'a' and '7' give 0xA7. On failure out is left
// untouched.
bool hexByte(char hi, char lo, uint8_t& out) {
  int h = HexDigitValue(hi), l = HexDigitValue(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

Error invalidFormat() { return Error("invalid UUID format"); }

// Offsets of the 16 byte pairs in the canonical form.
constexpr int kCanonicalOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr size_t kCanonicalLen = 36;

}  // namespace

Result<UUID> UUID::NewRandom() {
  UUID u;
  if (Error err = CryptoRandFill(u.bytes)) return err;
  // The high half of byte 6 becomes the digit at offset 14 of the text; the low half stays random,
  // so 0xB7 turns into 0x47.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are set, to 10, so the digit at offset 19 is 8, 9, a or b.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

Result<UUID> UUID::Parse(std::string_view s) {
  UUID u;
  if (s.size() == 32) {
    for (size_t i = 0; i < 16; i++) {
      if (!hexByte(s[2 * i], s[2 * i + 1], u.bytes[i])) return invalidFormat();
    }
    return u;
  }
  constexpr std::string_view kURNPrefix = "urn:uuid:";
  if (s.size() == kCanonicalLen + kURNPrefix.size()) {
    if (!EqualFold(s.substr(0, kURNPrefix.size()), kURNPrefix)) {
      return Errorf("invalid urn prefix: %q", s.substr(0, kURNPrefix.size()));
    }
    s.remove_prefix(kURNPrefix.size());
  } else if (s.size() == kCanonicalLen + 2) {
    if (s.front() != '{' || s.back() != '}') return invalidFormat();
    s = s.substr(1, kCanonicalLen);
  } else if (s.size() != kCanonicalLen) {
    return Errorf("invalid UUID length: %d", s.size());
  }
  // s has exactly 36 characters by now, whichever form came in, so these indexes and the table's,
  // up to 35, are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return invalidFormat();
  for (size_t i = 0; i < 16; i++) {
    int x = kCanonicalOffsets[i];
    if (!hexByte(s[x], s[x + 1], u.bytes[i])) return invalidFormat();
  }
  return u;
}

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The dashes come from this fill: the table skips offsets 8, 13, 18 and 23.
  std::string out(kCanonicalLen, '-');
  for (size_t i = 0; i < 16; i++) {
    int x = kCanonicalOffsets[i];
    out[x] = kDigits[bytes[i] >> 4];
    out[x + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace ferni::lib
