/*
 * Escapes text for JSON strings and for raw console lines. Both functions append to the caller's
 * string and work in runs: bytes that need no change are only counted, then copied in one piece
 * when an escape interrupts them or the text ends. The JSON side also skips plain ASCII eight
 * bytes at a time.
 */
#include "lib/log/escape.h"

#include <cstdint>
#include <cstring>

#include "lib/base/utf8.h"

namespace ferni::lib::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Whether any of the eight bytes of w needs a closer look: below 0x20, a
// double quote, a backslash or not ASCII.
bool wordNeedsLook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // A byte under 0x20 borrows into its high bit: 0x1F - 0x20 gives 0xFF, while 0x41 - 0x20 gives
  // 0x21. A borrow can mark a neighbour wrongly, but only when a real hit caused it, so the answer
  // for the whole word stays right.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q & kHighs;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b & kHighs;
  return (below_space | quote | backslash | (w & kHighs)) != 0;
}

}  // namespace

void AppendJSONEscaped(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the bytes that are copied as they are
  size_t i = 0;
  while (i < s.size()) {
    // Plain text goes eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (wordNeedsLook(w)) break;
      i += 8;
    }
    // The word loop may have consumed the text exactly, and s[i] would then be past its end.
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '\\' && c != '"' && c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(s.substr(i));
      if (!r.invalid) {
        i += r.size;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    // Only one byte is replaced, so the byte after it is judged afresh.
    if (c >= 0x80) {
      out += "\\ufffd";
    } else if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      appendControl(out, c);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendConsoleEscaped(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(s.data() + run, i - run);
    appendControl(out, c);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace ferni::lib::log
