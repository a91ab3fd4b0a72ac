/*
 * Converts bytes to and from base64 text and hex with lookup tables and shifts. Base64 encoding
 * takes three bytes at a time and treats a last one or two apart. Decoding calls decodeQuantum
 * group by group, which advances a shared position and appends to the output; on an error the
 * bytes decoded so far are dropped.
 */
#include "lib/base/base64.h"

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace ferni::lib {

namespace {

Error corruptInput(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void Base64Encoding::AppendEncode(std::string& out, std::string_view src) const {
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size() / 3 * 3;
  out.reserve(out.size() + EncodedLen(src.size()));
  for (size_t si = 0; si < n; si += 3) {
    uint32_t v = uint32_t{p[si]} << 16 | uint32_t{p[si + 1]} << 8 | p[si + 2];
    char quad[4] = {encode_[v >> 18 & 0x3F], encode_[v >> 12 & 0x3F], encode_[v >> 6 & 0x3F], encode_[v & 0x3F]};
    out.append(quad, 4);
  }
  size_t remain = src.size() - n;
  if (remain == 0) return;
  // Missing low bytes count as zero. The two bytes 4D 61 give v = 0x4D6100, whose first three
  // sextets are 19, 22 and 4: TWE in the standard alphabet, then one pad.
  uint32_t v = uint32_t{p[n]} << 16;
  if (remain == 2) v |= uint32_t{p[n + 1]} << 8;
  out.push_back(encode_[v >> 18 & 0x3F]);
  out.push_back(encode_[v >> 12 & 0x3F]);
  if (remain == 2) out.push_back(encode_[v >> 6 & 0x3F]);
  if (pad_ != kNoPadding) out.append(remain == 2 ? 1 : 2, static_cast<char>(pad_));
}

std::string Base64Encoding::Encode(std::string_view src) const {
  std::string out;
  AppendEncode(out, src);
  return out;
}

Error Base64Encoding::decodeQuantum(std::string& out, std::string_view src, size_t* psi) const {
  const size_t n = src.size();
  size_t si = *psi;
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Error trailing;
  for (int j = 0; j < 4; j++) {
    if (si == n) {
      if (j == 0) break;  // only line breaks were left
      // One character holds only 6 bits, too few for a byte, so it fails even without padding; two
      // or three are accepted only when the encoding has none.
      if (j == 1 || pad_ != kNoPadding) return corruptInput(si - j);
      dlen = j;
      break;
    }
    unsigned char in = static_cast<unsigned char>(src[si++]);
    uint8_t v = decode_[in];
    if (v != 0xFF) {
      dbuf[j] = v;
      continue;
    }
    if (isLineBreak(static_cast<char>(in))) {
      // Cancels the loop's increment, so a line break takes no place in the group.
      j--;
      continue;
    }
    // Here in is 0 to 255 and kNoPadding is -1, so an unpadded encoding rejects every byte that
    // gets this far.
    if (static_cast<int>(in) != pad_) return corruptInput(si - 1);
    // Padding: one '=' after three characters, two after two.
    if (j < 2) return corruptInput(si - 1);
    if (j == 2) {
      while (si < n && isLineBreak(src[si])) si++;
      if (si == n) return corruptInput(n);
      if (static_cast<unsigned char>(src[si]) != pad_) return corruptInput(si - 1);
      si++;
    }
    while (si < n && isLineBreak(src[si])) si++;
    // Held back rather than returned, so that a strict decoder reports nonzero unused bits first.
    if (si < n) trailing = corruptInput(si);
    dlen = j;
    break;
  }
  *psi = si;
  if (dlen == 0) return {};
  uint32_t v = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
  uint8_t b0 = static_cast<uint8_t>(v >> 16), b1 = static_cast<uint8_t>(v >> 8), b2 = static_cast<uint8_t>(v);
  if (strict_) {
    // Unused low bits of the last character must be zero.
    if (dlen == 3 && b2 != 0) return corruptInput(si - 1);
    // QR== gives v = 0x411000: b0 is 0x41 and b1 is 0x10, left over from R, so strict decoding
    // fails where the lenient one yields A. QQ== leaves b1 zero and passes.
    if (dlen == 2 && (b1 != 0 || b2 != 0)) return corruptInput(si - 2);
  }
  out.push_back(static_cast<char>(b0));
  if (dlen >= 3) out.push_back(static_cast<char>(b1));
  if (dlen == 4) out.push_back(static_cast<char>(b2));
  return trailing;
}

Result<std::string> Base64Encoding::Decode(std::string_view src) const {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    if (Error err = decodeQuantum(out, src, &si)) return err;
  }
  return out;
}

void AppendHex(std::string& out, std::string_view src) {
  out.reserve(out.size() + src.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F.
  for (unsigned char c : src) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0F]);
  }
}

std::string HexEncode(std::string_view src) {
  std::string out;
  AppendHex(out, src);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> HexDecode(std::string_view src) {
  auto invalidByte = [](char c) {
    // The cast keeps bytes above 0x7F from turning into huge code points where char is signed;
    // 0xE9 is reported as U+00E9.
    char32_t r = static_cast<unsigned char>(c);
    std::string text = Sprintf("invalid hex byte: U+%04X", static_cast<unsigned>(r));
    if (IsPrintRune(r)) {
      text += " '";
      AppendRune(text, r);
      text += "'";
    }
    return Error(std::move(text));
  };
  std::string out;
  out.reserve(src.size() / 2);
  size_t i = 0;
  // Testing i + 1 rather than size() - 1 keeps an empty input from wrapping around; it decodes to
  // an empty string.
  for (; i + 1 < src.size(); i += 2) {
    int hi = HexDigitValue(src[i]), lo = HexDigitValue(src[i + 1]);
    if (hi < 0) return invalidByte(src[i]);
    if (lo < 0) return invalidByte(src[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < src.size()) {
    // A bad digit is a clearer message than the odd length.
    if (HexDigitValue(src[i]) < 0) return invalidByte(src[i]);
    return Error("odd length hex string");
  }
  return out;
}

}  // namespace ferni::lib
