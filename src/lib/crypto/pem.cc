/*
 * Reads and writes PEM blocks. Decoding looks for BEGIN markers at the start of a line and tries
 * to parse a block at each one; a failed try only moves the search past that marker, so a good
 * block further on is still found. A returned block holds its own copies, whereas rest is a view
 * into the caller's text and is valid only as long as that text.
 */
#include "lib/crypto/pem.h"

#include "lib/base/base64.h"

namespace ferni::lib::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its line break).
std::string_view nextLine(std::string_view* text) {
  // Without a newline, substr(0, npos) takes all that is left and the remaining text becomes
  // empty, which is how callers notice the end.
  const size_t nl = text->find('\n');
  std::string_view line = text->substr(0, nl);
  *text = nl == std::string_view::npos ? std::string_view() : text->substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Parses one block whose BEGIN line starts at the front of text.
std::optional<PemBlock> parseBlock(std::string_view text, std::string_view* rest) {
  std::string_view first = nextLine(&text);
  first.remove_prefix(kBegin.size());
  first = trim(first);
  if (first.size() < kDashes.size() || first.substr(first.size() - kDashes.size()) != kDashes) return std::nullopt;
  PemBlock block;
  block.type = std::string(first.substr(0, first.size() - kDashes.size()));
  // Refuses a BEGIN line that holds a second run of dashes, such as "-----BEGIN A-----B-----".
  if (block.type.find("-----") != std::string::npos) return std::nullopt;

  // Optional headers: "Key: value" lines ending at a blank line.
  std::string_view probe = text;
  // Read through a copy, so that when this line is no header, text still starts at it and the body
  // loop reads it again.
  std::string_view line = nextLine(&probe);
  // Base64 has no colon, so one marks a header. The END check keeps an empty block whose type
  // contains a colon from being read as headers.
  if (line.find(':') != std::string_view::npos && line.substr(0, kEnd.size()) != kEnd) {
    for (;;) {
      line = trim(line);
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      block.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      // The text ran out before the blank line that must end the headers.
      if (probe.empty()) return std::nullopt;
      line = nextLine(&probe);
    }
    text = probe;
  }

  std::string body;
  for (;;) {
    if (text.empty()) return std::nullopt;
    line = trim(nextLine(&text));
    if (line.substr(0, kEnd.size()) == kEnd) break;
    for (char c : line)
      if (!isSpace(c)) body.push_back(c);
  }
  line.remove_prefix(kEnd.size());
  // The whole line has to match: for type "A" exactly "A-----" must remain after the END marker.
  if (line.size() != block.type.size() + kDashes.size() || line.substr(0, block.type.size()) != block.type ||
      line.substr(block.type.size()) != kDashes)
    return std::nullopt;
  auto decoded = kBase64Std.Decode(body);
  if (!decoded.ok()) return std::nullopt;
  block.bytes = std::move(*decoded);
  *rest = text;
  return block;
}

}  // namespace

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest) {
  for (size_t from = 0;;) {
    const size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) break;
    // Set before the parse, so each round makes progress even when the block turns out malformed.
    from = at + kBegin.size();
    if (at > 0 && data[at - 1] != '\n') continue;  // a BEGIN line starts a line
    std::string_view after;
    if (auto block = parseBlock(data.substr(at), &after)) {
      if (rest) *rest = after;
      return block;
    }
  }
  if (rest) *rest = data;
  return std::nullopt;
}

void AppendPem(std::string& out, std::string_view type, std::string_view der) {
  out += kBegin;
  out += type;
  out += "-----\n";
  const std::string b64 = kBase64Std.Encode(der);
  // append stops at the end of b64, so the last line may be shorter: 200 bytes give 268
  // characters, four lines of 64 and one of 12. Empty input writes no body line.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += kEnd;
  out += type;
  out += "-----\n";
}

std::string PemEncode(std::string_view type, std::string_view der) {
  std::string out;
  AppendPem(out, type, der);
  return out;
}

}  // namespace ferni::lib::crypto
