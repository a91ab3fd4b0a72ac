/*
 * Converts IP addresses between bytes and text. IPText formats by length, shortening IPv6 zeros
 * itself. ParseIP and IsIP share one helper built on inet_pton, while ParseIPv4 is a separate
 * parser that needs neither a copy nor a terminator.
 */
#include "lib/net/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "lib/base/base64.h"
#include "lib/base/format.h"

namespace ferni::lib::net {

std::string IPText(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) ip = ip.subspan(12);
  if (ip.size() == 4) return Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() != 16) {
    return "?" + HexEncode(std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    // The strict comparison keeps the first of equal runs. A single zero group doesn't count and
    // is printed as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ adds the last step. For 2001:db8:0:0:0:0:0:1, best is 2 and best_len 5,
      // so i becomes 6 and the loop goes on with group 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", groups[i]);
  }
  return out;
}

bool ParseIPv4(std::string_view text, uint8_t out[4]) {
  int part = 0, digits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A digit after a leading zero: "0" is accepted, "01" is not.
      if (digits > 0 && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so value can't overflow however long the text is.
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits > 0 && part < 3) {
      out[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // On failure out may be partly written: "1.2.x" has already set its first two bytes.
  if (part != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

namespace {

// The address's bytes at out (room for 16): their count, or 0 for no address.
std::size_t parseInto(std::string_view text, uint8_t* out) {
  // The limit leaves room in s for the terminator that inet_pton needs.
  if (text.empty() || text.size() > 64) return 0;
  char s[65];
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  if (text.find(':') == std::string_view::npos) return inet_pton(AF_INET, s, out) == 1 ? 4 : 0;
  return inet_pton(AF_INET6, s, out) == 1 ? 16 : 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  uint8_t bytes[16];
  const std::size_t n = parseInto(text, bytes);
  if (n == 0) return std::nullopt;
  return std::vector<uint8_t>(bytes, bytes + n);
}

bool IsIP(std::string_view text) {
  uint8_t bytes[16];
  return parseInto(text, bytes) != 0;
}

}  // namespace ferni::lib::net
