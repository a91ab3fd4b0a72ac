/*
 * Guesses a media type by trying tests in a fixed order on at most the first 512 bytes: HTML tags,
 * then a table of masked signatures with the MP4 box check slotted in before WebM, then a scan for
 * control bytes that separates text from binary. The first match wins. DetectContentType computes
 * the offset of the first non-whitespace byte once and hands it to the matchers that may skip
 * leading whitespace. The results are views of string literals, so they stay valid after the input
 * is gone.
 */
#include "lib/http/sniff.h"

#include <array>
#include <cstring>

namespace ferni::lib::http {

namespace {

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }  // tag-terminating byte

// A signature fits when each data byte ANDed with its mask byte equals the pattern byte. Where the
// mask is zero the pattern must be zero as well, or the row could not match.
struct MaskedSig {
  std::string_view mask, pat;
  bool skip_ws;
  std::string_view ct;
};

bool matchMasked(const MaskedSig& s, std::string_view data, std::size_t first_non_ws) {
  // The offset is at most data.size(), so substr cannot throw, even for input made up of
  // whitespace.
  if (s.skip_ws) data = data.substr(first_non_ws);
  // A row whose mask and pattern differ in length is treated as no match rather than read out of
  // bounds.
  if (s.pat.size() != s.mask.size() || data.size() < s.pat.size()) return false;
  for (std::size_t i = 0; i < s.pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i]))
      return false;
  return true;
}

// An HTML tag opener, case-insensitive, followed by a space or ">".
bool matchHTML(std::string_view tag, std::string_view data, std::size_t first_non_ws) {
  data = data.substr(first_non_ws);
  // One byte more than the tag is needed, for the terminator; data ending right after "<html" does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    const unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns h (0x68) into H (0x48). It is done only where the tag has a letter,
    // since it would also change "<", digits and spaces.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Big-endian box size: 00 00 00 18 gives 24. The bytes go through unsigned char so that values
  // above 0x7F are not sign-extended.
  const uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The box must lie wholly within data, already cut to 512 bytes, so a larger one is not
  // recognised. Together with the multiple of 4 this keeps the reads below in bounds.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // For a box of 24 this looks at offsets 8, 16 and 20. Three bytes are compared, so mp41 and mp42
  // both count.
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape are accepted, as are bytes from 0x80 up,
// so UTF-8 passes without being validated. Empty input counts as text.
bool matchText(std::string_view data, std::size_t first_non_ws) {
  for (std::size_t i = first_non_ws; i < data.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Must be upper case, because matchHTML folds the data but not the tag.
constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

// The sv suffix keeps embedded NULs in the length. Some letters are written as \x41 or \x61
// because a plain A or a after \x00 would be taken as part of that escape. Trailing zero mask
// bytes accept any value but still require the byte to be there.
const MaskedSig kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && isWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;

  for (std::string_view tag : kHTMLTags)
    if (matchHTML(tag, data, first_non_ws)) return "text/html; charset=utf-8";
  for (const MaskedSig& s : kMasked) {
    // MP4 is recognised by its box structure, just before WebM.
    if (s.ct == "video/webm" && matchMP4(data)) return "video/mp4";
    if (matchMasked(s, data, first_non_ws)) return s.ct;
  }
  // Reached only when no signature fits, since many binary formats could begin with bytes that
  // pass as text.
  if (matchText(data, first_non_ws)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ferni::lib::http
