#include "lib/net/ip.h"

#include <arpa/inet.h>

#include <algorithm>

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
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", groups[i]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  std::vector<uint8_t> out(16);
  if (s.find(':') == std::string::npos) {
    out.resize(4);
    if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace ferni::lib::net
