/*
 * Stretches a secret into the three parts of a ticket key by hashing, so equal secrets give equal
 * keys.
 */
#include "lib/tls/ticket_keys.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace ferni::lib::tls::detail {

TicketKey DeriveTicketKey(const TicketKeySecret& secret) {
  // Two SHA-512 blocks over the secret with distinct labels give 128 bytes.
  unsigned char a[SHA512_DIGEST_LENGTH], b[SHA512_DIGEST_LENGTH];
  unsigned char input[33];
  std::memcpy(input, secret.data(), secret.size());
  input[32] = 1;
  SHA512(input, sizeof input, a);
  input[32] = 2;
  SHA512(input, sizeof input, b);
  TicketKey key;
  // The name is bytes 0-15 of the first digest and the HMAC key bytes 16-47. Changing this split
  // makes existing tickets unreadable.
  std::memcpy(key.name.data(), a, 16);
  std::memcpy(key.hmac_key.data(), a + 16, 32);
  std::memcpy(key.aes_key.data(), b, 32);
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  OPENSSL_cleanse(input, sizeof input);
  return key;
}

}  // namespace ferni::lib::tls::detail
