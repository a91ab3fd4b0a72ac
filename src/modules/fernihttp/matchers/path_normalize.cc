/*
 * Brings paths and patterns into the forms that matchers compare: Windows separators and trailing
 * dots and spaces are normalised, dot elements cleaned, letters lower-cased and escapes decoded.
 * MatchPath lower-cases the decoded path, normalises it, then cleans it; cleaning comes last
 * because "/a\..\b" has a ".." element only once its backslashes are slashes. For a pattern with
 * "%", separators are replaced before the escaped path is normalised and cleaned. Most Into
 * functions clear and refill the caller's buffer to reuse its capacity, so an input must not view
 * its own output. HasWindowsShortName stands apart and only inspects a path.
 */
#include "modules/fernihttp/matchers/path_normalize.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace ferni::fernihttp::matchers {
namespace {

// Marks an empty path element while cleaning without merging slashes; never
// part of UTF-8 text.
constexpr char kEmptyElement = '\xff';

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

bool isDotSegment(std::string_view seg) { return seg == "." || seg == ".."; }

std::string_view trimDotSpace(std::string_view seg) {
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  return seg;
}

// The clean drops a trailing slash, which is put back here: "/a/b/" stays "/a/b/". The root is
// left out, as it would become "//". path is read again after out is written, so the two must not
// overlap.
void cleanKeepingTrailingSlashInto(std::string_view path, std::string& out) {
  lib::CleanPathInto(path, out);
  if (out != "/" && !path.empty() && path.back() == '/') out.push_back('/');
}

// Whether cleaning would give path back unchanged: rooted, no "." or ".."
// element, no empty element when merging, valid UTF-8 when not (invalid
// bytes would be replaced).
bool alreadyClean(std::string_view path, bool merge_slashes) {
  if (path.empty() || path[0] != '/') return false;
  const size_t n = path.size();
  for (size_t i = 0; i < n; ++i) {
    if (path[i] != '/') continue;
    std::string_view rest = path.substr(i + 1);
    if (merge_slashes && !rest.empty() && rest[0] == '/') return false;
    if (rest.starts_with('.')) {
      // Only a whole element counts: in "/.well-known" the byte after the dot is "w", and in
      // "/..." the byte after ".." is a dot, so both pass as clean.
      const size_t len = rest.starts_with("..") ? 2 : 1;
      if (rest.size() == len || rest[len] == '/') return false;
    }
  }
  return merge_slashes || lib::ValidUTF8(path);
}

bool isShortNameChar(char32_t r) {
  if (r >= 128) return true;
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  switch (r) {
    case '$': case '%': case '\'': case '-': case '_': case '@': case '~': case '`':
    case '!': case '(': case ')': case '{': case '}': case '^': case '#': case '&':
      return true;
    default:
      return false;
  }
}

// Code points of s, invalid bytes counting one each.
size_t runeCount(std::string_view s) { return lib::RuneCount(s); }

bool isShortName(std::string_view seg) {
  seg = trimDotSpace(seg);
  auto [base, ext, has_ext] = lib::Cut(seg, ".");
  if (runeCount(base) > 8 || !possibleWindowsShortNamePart(base)) return false;
  if (has_ext && (runeCount(ext) > 3 || !possibleWindowsShortNamePart(ext))) return false;
  // The last tilde needs a character before it and at least one digit after it, as in
  // "PROGRA~1.TXT". A tilde at the end must be refused here, since all_of below holds for an empty
  // range.
  const size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde == base.size() - 1) return false;
  return std::all_of(base.begin() + static_cast<ptrdiff_t>(tilde) + 1, base.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Case mapping of non-ASCII runes; without the locale they stay as they are.
locale_t unicodeLocale() {
  // Made once, on first use, and kept for the life of the process. Naming the locale keeps the
  // mapping independent of the process locale; a null handle makes lowerInto copy non-ASCII runes
  // unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string NormalizedPath(std::string_view path, bool merge_slashes) {
  if (path.empty()) return {};
  std::string normalized, cleaned, scratch;
  normalizeWindowsPathInto(path, normalized);
  // The view may point into normalized or cleaned, both local, so it is copied before they go.
  return std::string(cleanPathInto(normalized, merge_slashes, cleaned, scratch));
}

std::string normalizeWindowsPath(std::string_view decoded) {
  std::string out;
  normalizeWindowsPathInto(decoded, out);
  return out;
}

void normalizeWindowsPathInto(std::string_view decoded, std::string& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= decoded.size(); ++i) {
    if (i < decoded.size() && decoded[i] != '/' && decoded[i] != '\\') continue;
    std::string_view seg = decoded.substr(start, i - start);
    // "." and ".." are spared, as trimming would empty them and turn "/a/../b" into "/a//b". Other
    // segments lose trailing dots and spaces: "file.php. " becomes "file.php".
    out.append(isDotSegment(seg) ? seg : trimDotSpace(seg));
    if (i < decoded.size()) out.push_back('/');
    start = i + 1;
  }
}

std::string normalizeWindowsEscapedPath(std::string_view escaped) {
  std::string out;
  normalizeWindowsEscapedPathInto(escaped, out);
  return out;
}

// Both "/" and "%2f" end a segment and are copied as written, so "/a.%2Fb" becomes "/a%2Fb". A
// backslash is no separator here, which is why MatchPath runs replaceEscapedSeparatorsInto first.
void normalizeWindowsEscapedPathInto(std::string_view escaped, std::string& out) {
  out.clear();
  size_t start = 0, i = 0;
  auto flush = [&](size_t end) {
    std::string_view seg = escaped.substr(start, end - start);
    out.append(isDotSegment(seg) ? seg : trimWindowsEscapedTrailingDotSpace(seg));
  };
  while (i < escaped.size()) {
    size_t sep = 0;
    if (escaped[i] == '/') {
      sep = 1;
    } else if (escaped[i] == '%' && i + 2 < escaped.size() && escaped[i + 1] == '2' &&
               (escaped[i + 2] == 'f' || escaped[i + 2] == 'F')) {
      sep = 3;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    flush(i);
    out.append(escaped.substr(i, sep));
    i += sep;
    start = i;
  }
  flush(escaped.size());
}

std::string_view trimWindowsEscapedTrailingDotSpace(std::string_view segment) {
  for (;;) {
    if (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
      segment.remove_suffix(1);
      continue;
    }
    if (segment.size() >= 3) {
      std::string_view tail = segment.substr(segment.size() - 3);
      // Both letter cases are tested because MatchPath lower-cases the escaped path only later,
      // when matching. The loop goes round again as one removal can bare another: "a.%20" becomes
      // "a." and then "a".
      if (tail == "%2e" || tail == "%2E" || tail == "%20") {
        segment.remove_suffix(3);
        continue;
      }
    }
    return segment;
  }
}

bool HasWindowsShortName(std::string_view path) {
  // Every short name holds a tilde.
  if (path.find('~') == std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view seg = path.substr(start, i - start);
    start = i + 1;
    if (!seg.empty() && isShortName(seg)) return true;
  }
  return false;
}

bool possibleWindowsShortNamePart(std::string_view part) {
  while (!part.empty()) {
    lib::DecodedRune d = lib::DecodeRune(part);
    // An invalid byte reads as U+FFFD, which lies in the set like every
    // character from 128 up.
    if (!isShortNameChar(d.rune)) return false;
    part.remove_prefix(d.size);
  }
  return true;
}

// The result views path itself when nothing needs cleaning, and out is then left untouched;
// otherwise it views out. A caller that keeps out for later must copy the result in the first
// case, as MatchPath does.
std::string_view cleanPathInto(std::string_view path, bool merge_slashes, std::string& out, std::string& scratch) {
  if (alreadyClean(path, merge_slashes)) return path;
  if (merge_slashes) {
    cleanKeepingTrailingSlashInto(path, out);
    return out;
  }
  // Each slash that follows a slash gets a marker element before it, so that
  // the clean keeps the empty element between them; the markers go after.
  scratch.clear();
  // "/a//b/../c" becomes "/a/", marker, "/b/../c"; the clean drops "b/.." and erasing the marker
  // leaves "/a//c". A ".." right after the double slash removes the empty element instead.
  for (size_t i = 0; i < path.size();) {
    lib::DecodedRune d = lib::DecodeRune(path.substr(i));
    // An invalid byte could equal the marker and be erased with it, so it is replaced first.
    if (d.invalid) {
      scratch += "\xef\xbf\xbd";  // U+FFFD
      ++i;
      continue;
    }
    if (path[i] == '/' && i > 0 && path[i - 1] == '/') scratch.push_back(kEmptyElement);
    scratch.append(path.substr(i, d.size));
    i += d.size;
  }
  cleanKeepingTrailingSlashInto(scratch, out);
  std::erase(out, kEmptyElement);
  return out;
}

void lowerInto(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(lib::ToLowerASCII(s[i]));
      ++i;
      continue;
    }
    lib::DecodedRune d = lib::DecodeRune(s.substr(i));
    locale_t loc = unicodeLocale();
    // Invalid bytes are copied as they are rather than encoded as the replacement rune.
    if (d.invalid || loc == static_cast<locale_t>(0)) {
      out.append(s.substr(i, d.size));
    } else {
      const char32_t lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), loc));
      if (lower == d.rune) {
        out.append(s.substr(i, d.size));
      } else {
        lib::AppendRune(out, lower);
      }
    }
    i += d.size;
  }
}

// A raw backslash, "%5c" and "%5C" all become "%2f". Path and pattern both pass through here, so
// "/a\b" and "/a%5Cb" meet as "/a%2fb".
void replaceEscapedSeparatorsInto(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      out += "%2f";
    } else if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '5' && (s[i + 2] == 'c' || s[i + 2] == 'C')) {
      out += "%2f";
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
}

// Unlike the Into functions this adds to out without clearing it. On failure the part decoded so
// far stays there, so a caller that goes on must cut it back, as matchPatternWithEscapeSequence
// does. Decoding is a single pass: "%2541" gives "%41".
bool appendPercentDecoded(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
    i += 2;
  }
  return true;
}

}  // namespace ferni::fernihttp::matchers
