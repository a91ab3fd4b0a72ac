// Session ticket keys: each 32-byte secret is stretched into a key name, an
// AES-256 key and an HMAC-SHA256 key, so that every server given the same
// secrets reads the others' tickets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ferni::lib::tls {

using TicketKeySecret = std::array<uint8_t, 32>;

namespace detail {

struct TicketKey {
  std::array<uint8_t, 16> name;
  std::array<uint8_t, 32> aes_key;
  std::array<uint8_t, 32> hmac_key;
};

TicketKey DeriveTicketKey(const TicketKeySecret& secret);

// The keys in use: the first encrypts new tickets, all of them decrypt.
struct TicketKeySet {
  std::vector<TicketKey> keys;
};

}  // namespace detail

}  // namespace ferni::lib::tls
