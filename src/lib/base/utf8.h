// UTF-8 decoding and encoding, and which runes print as themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferni::lib {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = kRuneError;
  size_t size = 0;       // bytes consumed: 1 for an invalid byte, 0 only for empty input
  bool invalid = false;  // the first byte does not start a valid, shortest-form sequence
};

// Decodes the first rune of s. Overlong forms, surrogates and values beyond
// U+10FFFF are invalid (size 1, rune U+FFFD).
DecodedRune DecodeRune(std::string_view s);
// Appends r in UTF-8; invalid runes (surrogates, > U+10FFFF) become U+FFFD.
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space; not
// controls, format characters, other spaces, private use or non-characters.
bool IsPrintRune(char32_t r);

}  // namespace ferni::lib
