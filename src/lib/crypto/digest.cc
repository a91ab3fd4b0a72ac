#include "lib/crypto/digest.h"

#include <openssl/sha.h>

namespace ferni::lib::crypto {

SHA256Digest SHA256(std::string_view data) {
  SHA256Digest out;
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace ferni::lib::crypto
