/*
 * Parses, masks, compares and prints IP addresses held as sixteen bytes plus a bit length. Bytes
 * beyond the length stay zero, so equality can compare the whole array. A prefix stores its
 * address already masked, so a membership test masks the candidate to the same length and compares
 * once.
 */
#include "lib/net/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/base/format.h"
#include "lib/net/ip.h"

namespace ferni::lib::net {
namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail; the bound also leaves
  // room in buf for the terminating zero.
  if (text.empty() || text.size() > 45) return std::nullopt;
  uint8_t b[16];
  if (text.find(':') == std::string_view::npos) {
    if (!ParseIPv4(text, b)) return std::nullopt;
    return V4(b);
  }
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  if (inet_pton(AF_INET6, buf, b) != 1) return std::nullopt;
  return V6(b);
}

IPAddr IPAddr::V4(const uint8_t b[4]) {
  IPAddr a;
  std::memcpy(a.b_.data(), b, 4);
  a.bits_ = 32;
  return a;
}

IPAddr IPAddr::V6(const uint8_t b[16]) {
  IPAddr a;
  std::memcpy(a.b_.data(), b, 16);
  a.bits_ = 128;
  return a;
}

bool IPAddr::Is4In6() const { return bits_ == 128 && std::equal(b_.begin(), b_.begin() + 12, kMappedPrefix); }

IPAddr IPAddr::Unmap() const { return Is4In6() ? V4(b_.data() + 12) : *this; }

IPAddr IPAddr::Masked(int bits) const {
  IPAddr a = *this;
  int len = bits_ / 8;
  for (int i = 0; i < len; ++i) {
    // Leading bits of byte i to keep. With bits 20, bytes 0 and 1 keep 8, byte 2 keeps 4 (mask
    // 0xf0) and byte 3 keeps none.
    int keep = std::clamp(bits - i * 8, 0, 8);
    a.b_[i] &= keep == 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  return a;
}

std::string IPAddr::String() const {
  if (!valid()) return "invalid IP";
  return IPText(std::span<const uint8_t>(b_.data(), bits_ / 8));
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<IPAddr> addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return Errorf("netip.ParsePrefix(%q): ParseAddr(%q): unable to parse IP", text, text.substr(0, slash));
  if (slash == std::string_view::npos) return IPPrefix(*addr, addr->BitLen());
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars accepts a minus sign and stops at the first non-digit, so "-1" and "24x" are caught
  // by the sign and end checks.
  if (bits_text.empty() || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > addr->BitLen())
    return Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", text, bits_text);
  return IPPrefix(*addr, bits);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  // Two default values would otherwise match, both having length 0 and zero bytes.
  if (!addr_.valid() || ip.BitLen() != addr_.BitLen()) return false;
  return ip.Masked(bits_) == addr_;
}

std::string IPPrefix::String() const { return Sprintf("%s/%d", addr_.String(), bits_); }

}  // namespace ferni::lib::net
