// IP addresses and prefixes as small values, for membership tests on the
// request path (trusted proxies, address matchers) without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::net {

class IPAddr {
 public:
  IPAddr() = default;
  // Dotted IPv4 or IPv6 text without zone; nullopt otherwise.
  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr V4(const uint8_t b[4]);
  static IPAddr V6(const uint8_t b[16]);

  bool Is4() const { return bits_ == 32; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // The IPv4 address a mapped one carries; itself otherwise.
  IPAddr Unmap() const;
  int BitLen() const { return bits_; }
  const uint8_t* bytes() const { return b_.data(); }
  // The address with every bit from `bits` on cleared.
  IPAddr Masked(int bits) const;
  // Dotted IPv4, RFC 5952 IPv6.
  std::string String() const;
  bool valid() const { return bits_ != 0; }
  bool operator==(const IPAddr& o) const { return bits_ == o.bits_ && b_ == o.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;  // 32, 128, or 0 for none
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(addr.Masked(bits)), bits_(bits) {}
  // "addr/bits", or a bare address as a prefix of its full length.
  static Result<IPPrefix> Parse(std::string_view text);

  // Whether ip lies in the prefix; an address of the other family never
  // does (unmap a mapped address first where that is wanted).
  bool Contains(const IPAddr& ip) const;
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  std::string String() const;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace ferni::lib::net
