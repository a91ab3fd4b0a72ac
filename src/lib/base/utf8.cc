/*
 * Turns UTF-8 bytes into runes and back, and tells which runes are printable. DecodeRune holds the
 * rules for sequences of several bytes; ValidUTF8 and RuneCount step over ASCII themselves and
 * call it for the rest. On input that is not empty it reports a size of at least 1, which keeps
 * those loops moving.
 */
#include "lib/base/utf8.h"

namespace ferni::lib {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0, true};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1, false};
  const DecodedRune bad{kRuneError, 1, true};
  size_t need;
  char32_t r, min;
  // C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF, so none of
  // them is taken as a first byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // need counts the bytes after the first, so a sequence cut short by the end of s stops here,
  // before p is read past it.
  if (s.size() <= need) return bad;
  for (size_t i = 1; i <= need; i++) {
    if ((p[i] & 0xC0) != 0x80) return bad;
    // Each further byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (p[i] & 0x3F);
  }
  // min catches the overlong forms that the first byte lets through: E0 80 80 gives r = 0, below
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, need + 1, false};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.invalid) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      // An invalid byte has size 1 and so counts as one rune.
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  struct Range {
    char32_t lo, hi;
  };
  // Non-ASCII spaces, format characters, line/paragraph separators,
  // private use, specials and non-characters.
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The last two code points of every plane are non-characters: 0x1FFFE & 0xFFFE is 0xFFFE. This
  // covers the planes that the table leaves out.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& g : kNotPrint) {
    // The table must stay sorted and free of overlaps: once a range starts above r, no later one
    // can hold it.
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

}  // namespace ferni::lib
