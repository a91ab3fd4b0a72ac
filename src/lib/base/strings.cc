/*
 * Splits, trims, compares and rewrites UTF-8 text. The splitting, trimming and cutting functions
 * return views into their argument, so the caller must keep those bytes alive; Replace, Repeat and
 * the case functions return new strings. ASCII bytes mostly take a direct path and other bytes go
 * through DecodeRune, whose size must be at least 1 for non-empty text or the loops here would not
 * advance. Case folding beyond ASCII uses a locale object that is created once and shared.
 */
#include "lib/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/base/utf8.h"

namespace ferni::lib {

namespace {

bool isASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The rune of s that ends at its last byte; an invalid tail reads as one
// U+FFFD byte.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0, true};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1, false};
  // A rune has at most four bytes, so the search for its first byte goes back no further than
  // that.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  DecodedRune d = DecodeRune(s.substr(start));
  // The decoded rune has to reach the end exactly. In C3 A9 80 the search stops at C3, whose rune
  // covers two of the three bytes, so the stray 80 is reported alone.
  if (start + d.size != end) return {kRuneError, 1, true};
  return d;
}

// Cutsets made only of ASCII bytes are tested with a bitmap.
struct ASCIISet {
  std::array<bool, 128> has{};
  // When this is false, has may be only partly filled, so callers must test ok before using
  // contains.
  bool ok = true;
  explicit ASCIISet(std::string_view cutset) {
    for (unsigned char c : cutset) {
      if (c >= 0x80) {
        ok = false;
        return;
      }
      has[c] = true;
    }
  }
  bool contains(unsigned char c) const { return c < 0x80 && has[c]; }
};

// Compares rune values without looking at the invalid flag, so an undecodable byte matches
// whatever decodes to the same value.
bool cutsetContains(std::string_view cutset, char32_t r) {
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    if (d.rune == r) return true;
    cutset.remove_prefix(d.size);
  }
  return false;
}

// Case mapping of non-ASCII runes comes from the C library's UTF-8 locale;
// without it, runes only match themselves.
locale_t unicodeLocale() {
  // A failed newlocale is remembered as well, so callers have to test for a null locale each time.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool runesEqualFold(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) return ToLowerASCII(static_cast<char>(a)) == ToLowerASCII(static_cast<char>(b));
  locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return false;
  // Both directions are needed: final sigma and ordinary sigma have different lower-case forms but
  // share one capital.
  return towlower_l(a, loc) == towlower_l(b, loc) || towupper_l(a, loc) == towupper_l(b, loc);
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return isASCIISpace(static_cast<unsigned char>(r));
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// A positive n limits the number of parts, and the last part keeps the rest unsplit: "a,b,c" with
// n 2 gives "a" and "b,c". Zero gives no parts and a negative n sets no limit. Empty s gives one
// empty part, unless sep is empty too, when it gives none.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    size_t limit = n < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
    while (!s.empty()) {
      if (out.size() + 1 == limit) {
        out.push_back(s);
        break;
      }
      size_t size = DecodeRune(s).size;
      out.push_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.push_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

// Runs of spaces count as one break, so no field is empty. Undecodable bytes belong to the field
// around them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, field_start = 0;
  bool in_field = false;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t size = 1;
    bool space;
    if (c < 0x80) {
      space = isASCIISpace(c);
    } else {
      DecodedRune d = DecodeRune(s.substr(i));
      size = d.size;
      space = !d.invalid && IsSpaceRune(d.rune);
    }
    if (space && in_field) {
      out.push_back(s.substr(field_start, i - field_start));
      in_field = false;
    } else if (!space && !in_field) {
      field_start = i;
      in_field = true;
    }
    i += size;
  }
  if (in_field) out.push_back(s.substr(field_start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!isASCIISpace(c)) break;
      s.remove_prefix(1);
    } else {
      DecodedRune d = DecodeRune(s);
      if (d.invalid || !IsSpaceRune(d.rune)) break;
      s.remove_prefix(d.size);
    }
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!isASCIISpace(c)) break;
      s.remove_suffix(1);
    } else {
      DecodedRune d = decodeLastRune(s);
      if (d.invalid || !IsSpaceRune(d.rune)) break;
      s.remove_suffix(d.size);
    }
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  ASCIISet set(cutset);
  // Testing single bytes can't cut a rune apart here, because the bytes of a multi-byte rune are
  // all 0x80 or above and never in the set.
  if (set.ok) {
    while (!s.empty() && set.contains(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
  }
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!cutsetContains(cutset, d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  ASCIISet set(cutset);
  if (set.ok) {
    while (!s.empty() && set.contains(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }
  while (!s.empty()) {
    DecodedRune d = decodeLastRune(s);
    if (!cutsetContains(cutset, d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

// Byte lengths are not compared first, because runes that fold together may differ in size: the
// Kelvin sign takes three bytes and matches the one-byte 'k' when the locale is available.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ca = static_cast<unsigned char>(a.front()), cb = static_cast<unsigned char>(b.front());
    // The OR stays below 0x80 just when both bytes do.
    if ((ca | cb) < 0x80) {
      // Two ASCII bytes fold as ASCII does (the runes that fold to ASCII
      // letters are not ASCII themselves).
      if (ToLowerASCII(static_cast<char>(ca)) != ToLowerASCII(static_cast<char>(cb))) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    char32_t ra, rb;
    if (static_cast<unsigned char>(a.front()) < 0x80) {
      ra = static_cast<unsigned char>(a.front());
      a.remove_prefix(1);
    } else {
      DecodedRune d = DecodeRune(a);
      ra = d.rune;
      a.remove_prefix(d.size);
    }
    if (static_cast<unsigned char>(b.front()) < 0x80) {
      rb = static_cast<unsigned char>(b.front());
      b.remove_prefix(1);
    } else {
      DecodedRune d = DecodeRune(b);
      rb = d.rune;
      b.remove_prefix(d.size);
    }
    if (!runesEqualFold(ra, rb)) return false;
  }
  return a.empty() && b.empty();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

// Without a match the whole of s comes first, with an empty second part and false. An empty sep
// matches at 0, so all of s lands in the second part.
CutResult Cut(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

// With an empty old_s, "ab" and "-" give "-a-b-": the first round inserts at 0, later rounds after
// each rune, and the loop ends once start reaches the end.
std::string Replace(std::string_view s, std::string_view old_s, std::string_view new_s, int n) {
  std::string out;
  if (old_s == new_s || n == 0) return std::string(s);
  size_t start = 0;
  for (int i = 0; n < 0 || i < n; i++) {
    size_t j;
    if (old_s.empty()) {
      // Matches before the first rune, then after each rune, including at the end.
      if (i > 0) {
        if (start >= s.size()) break;
        j = start + DecodeRune(s.substr(start)).size;
      } else {
        j = 0;
      }
    } else {
      j = s.find(old_s, start);
      if (j == std::string_view::npos) break;
    }
    out.append(s.substr(start, j - start));
    out.append(new_s);
    // Searching resumes after the match in s, so inserted text is not searched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    start = j + old_s.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string Repeat(std::string_view s, size_t count) {
  // Dividing instead of multiplying finds the overflow before it happens; a wrapped product would
  // reserve too little. The count test keeps the division from having a zero divisor.
  if (count != 0 && s.size() > std::numeric_limits<size_t>::max() / count) {
    std::fprintf(stderr, "Repeat: result size overflows\n");
    std::abort();
  }
  std::string out;
  out.reserve(s.size() * count);
  for (size_t i = 0; i < count; i++) out.append(s);
  return out;
}

}  // namespace ferni::lib
