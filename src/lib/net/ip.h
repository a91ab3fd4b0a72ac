// IP addresses in their usual text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferni::lib::net {

// An address of 4 or 16 bytes as text: dotted for IPv4 and IPv4-mapped IPv6,
// RFC 5952 (lower case, longest zero run compressed) otherwise. Other sizes
// give "?" followed by the bytes in hexadecimal.
std::string IPText(std::span<const uint8_t> ip);
// 4 bytes for dotted IPv4, 16 for IPv6 (zone not allowed); nullopt otherwise.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text);
// Whether ParseIP accepts text.
bool IsIP(std::string_view text);
// Dotted-decimal IPv4 into out: four parts of one to three digits, none
// above 255 and none with a leading zero, and nothing else.
bool ParseIPv4(std::string_view text, uint8_t out[4]);

}  // namespace ferni::lib::net
