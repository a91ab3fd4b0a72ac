// Settings both sides put on a fresh OpenSSL context (internal).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace ferni::lib::tls::detail {

// A fresh context of method in lib (null: the shared library context) with
// those settings. shared, the same configuration's context in the shared
// library context, if made already, lends it its security level.
Result<SSL_CTX*> NewConfiguredContext(OSSL_LIB_CTX* lib, const SSL_METHOD* method, const SSL_CTX* shared,
                                      uint16_t min_version, uint16_t max_version, const std::string& cipher_list,
                                      const std::string& group_list);

}  // namespace ferni::lib::tls::detail
