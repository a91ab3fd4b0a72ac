#include "lib/tls/context_setup.h"

#include <openssl/ssl.h>

#include "lib/crypto/openssl_error.h"
#include "lib/tls/suites.h"

namespace ferni::lib::tls::detail {

Error ConfigureCommon(SSL_CTX* ctx, uint16_t min_version, uint16_t max_version, const std::string& cipher_list,
                      const std::string& group_list) {
  if (!SSL_CTX_set_min_proto_version(ctx, min_version) || !SSL_CTX_set_max_proto_version(ctx, max_version))
    return crypto::OpenSSLError("tls: setting protocol versions");
  if (!SSL_CTX_set_cipher_list(ctx, cipher_list.c_str()) || !SSL_CTX_set_ciphersuites(ctx, TLS13Suites()))
    return crypto::OpenSSLError("tls: setting cipher suites");
  if (!SSL_CTX_set1_groups_list(ctx, group_list.c_str())) return crypto::OpenSSLError("tls: setting curves");
  return {};
}

}  // namespace ferni::lib::tls::detail
