// Base64 (RFC 4648) in the standard and URL alphabets, padded or not, and
// lower-case hexadecimal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib {

class Base64Encoding {
 public:
  static constexpr int kNoPadding = -1;

  // alphabet: 64 distinct bytes; pad: the padding byte or kNoPadding.
  constexpr Base64Encoding(std::string_view alphabet, int pad) : pad_(pad) {
    for (auto& d : decode_) d = 0xFF;
    for (size_t i = 0; i < 64; i++) {
      encode_[i] = alphabet[i];
      decode_[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    }
  }

  // The same encoding, whose decoder also rejects input whose unused trailing
  // bits are not zero (so that each byte sequence has exactly one text).
  constexpr Base64Encoding Strict() const {
    Base64Encoding e = *this;
    e.strict_ = true;
    return e;
  }

  size_t EncodedLen(size_t n) const { return pad_ == kNoPadding ? (n * 8 + 5) / 6 : (n + 2) / 3 * 4; }
  std::string Encode(std::string_view src) const;
  void AppendEncode(std::string& out, std::string_view src) const;

  // Decodes src; line feeds and carriage returns in it are skipped. A bad
  // byte, bad padding or trailing garbage fails with
  // "illegal base64 data at input byte N".
  Result<std::string> Decode(std::string_view src) const;

 private:
  // Decodes the group of up to 4 characters at src[*si] and advances *si.
  Error decodeQuantum(std::string& out, std::string_view src, size_t* si) const;

  std::array<char, 64> encode_{};
  std::array<uint8_t, 256> decode_{};
  int pad_;
  bool strict_ = false;
};

inline constexpr Base64Encoding kBase64Std{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", '='};
inline constexpr Base64Encoding kBase64URL{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", '='};
inline constexpr Base64Encoding kBase64RawStd{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                                              Base64Encoding::kNoPadding};
inline constexpr Base64Encoding kBase64RawURL{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                              Base64Encoding::kNoPadding};

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view src);
void AppendHex(std::string& out, std::string_view src);
// Accepts digits of either case; fails on an odd length or a non-hex byte
// ("invalid hex byte: U+0067 'g'").
Result<std::string> HexDecode(std::string_view src);
// The value of one hex digit of either case, or -1.
int HexDigitValue(char c);

}  // namespace ferni::lib
