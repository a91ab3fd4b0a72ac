#include "lib/crypto/digest.h"

#include <openssl/sha.h>

#include "lib/base/panic.h"

namespace ferni::lib::crypto {

SHA256Digest SHA256(std::string_view data) {
  SHA256Digest out;
  // OpenSSL fails here only when it cannot allocate.
  if (!::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()))
    Panic("SHA-256: out of memory");
  return out;
}

}  // namespace ferni::lib::crypto
