// Settings both sides put on a fresh OpenSSL context (internal).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace ferni::lib::tls::detail {

Error ConfigureCommon(SSL_CTX* ctx, uint16_t min_version, uint16_t max_version, const std::string& cipher_list,
                      const std::string& group_list);

}  // namespace ferni::lib::tls::detail
