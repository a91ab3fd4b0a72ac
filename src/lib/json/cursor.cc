/*
 * Walks JSON text by moving one offset, pos_, forward over it. The skip and read methods return
 * slices of the original text, so readStringView copies only when a string has escapes. skipString
 * reports whether it met a backslash, and readString and readStringView call UnescapeString only
 * in that case.
 */
#include "lib/json/cursor.h"

#include <algorithm>
#include <cstring>

#include "lib/base/utf8.h"

namespace ferni::lib::json {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Needs i + 4 <= s.size() and hex digits there. Each digit shifts the earlier ones up four bits,
// so "00e9" gives 0xE9.
char32_t readHex4(std::string_view s, size_t i) {
  char32_t r = 0;
  for (size_t k = 0; k < 4; ++k) r = (r << 4) | static_cast<char32_t>(hexValue(s[i + k]));
  return r;
}

bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

}  // namespace

void UnescapeString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const void* bs = std::memchr(s.data() + i, '\\', s.size() - i);
    size_t next = bs ? static_cast<size_t>(static_cast<const char*>(bs) - s.data()) : s.size();
    out.append(s, i, next - i);
    i = next;
    if (i >= s.size()) break;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = readHex4(s, i);
        i += 4;
        if (isSurrogate(r)) {
          // A high surrogate followed by an escaped low one makes one rune;
          // anything else is a lone surrogate.
          char32_t combined = kRuneError;
          if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            char32_t r2 = readHex4(s, i + 2);
            if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
              combined = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              i += 6;
            }
          }
          r = combined;
        }
        AppendRune(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
}

bool Cursor::skipString() {
  ++pos_;
  bool escaped = false;
  for (;;) {
    // Find the next quote or backslash.
    const char* p = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    while (p != end && *p != '"' && *p != '\\') ++p;
    pos_ = static_cast<size_t>(p - text_.data());
    if (p == end) return escaped;  // unreachable on validated text
    if (*p == '"') {
      ++pos_;
      return escaped;
    }
    escaped = true;
    pos_ = std::min(pos_ + 2, text_.size());  // the backslash and the escape letter; \uXXXX digits are plain
  }
}

// A scalar leaves depth at 0 and ends the loop after one token. For [1, {"a":2}] depth goes 1, 2,
// 1, 0. Strings are skipped whole, so brackets inside them are not counted.
std::string_view Cursor::skipValue() {
  skipSpace();
  const size_t start = pos_;
  int depth = 0;
  do {
    skipSpace();
    if (pos_ >= text_.size()) break;
    char c = text_[pos_];
    switch (c) {
      case '"':
        skipString();
        break;
      case '{':
      case '[':
        ++depth;
        ++pos_;
        break;
      case '}':
      case ']':
        --depth;
        ++pos_;
        break;
      case ',':
      case ':':
        ++pos_;
        break;
      case 't': case 'n': case 'f':
        readLiteral();
        break;
      default:
        // Any other byte (only numbers on validated text) must make progress.
        if (readNumber().empty()) ++pos_;
    }
  } while (depth > 0);
  return text_.substr(start, pos_ - start);
}

void Cursor::readString(std::string& out) {
  skipSpace();
  const size_t start = pos_ + 1;
  bool escaped = skipString();
  // skipString leaves pos_ past the closing quote, so the content ends at pos_ - 1.
  std::string_view content = text_.substr(start, pos_ - 1 - start);
  if (escaped) UnescapeString(out, content);
  else out.append(content);
}

std::string_view Cursor::readStringView(std::string& scratch) {
  skipSpace();
  const size_t start = pos_ + 1;
  bool escaped = skipString();
  std::string_view content = text_.substr(start, pos_ - 1 - start);
  if (!escaped) return content;
  // Replaces what scratch held, while readString appends. The returned view is good only until
  // scratch changes again.
  scratch.clear();
  UnescapeString(scratch, content);
  return scratch;
}

std::string_view Cursor::readNumber() {
  skipSpace();
  const size_t start = pos_;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++pos_;
    else break;
  }
  return text_.substr(start, pos_ - start);
}

char Cursor::readLiteral() {
  skipSpace();
  if (pos_ >= text_.size()) return '\0';
  char c = text_[pos_];
  // false has five letters, true and null four.
  pos_ = std::min(pos_ + (c == 'f' ? 5 : 4), text_.size());
  return c;
}

}  // namespace ferni::lib::json
