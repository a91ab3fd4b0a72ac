/*
 * Builds an OpenSSL context limited to a version range, cipher suites and groups.
 * NewConfiguredContext creates it and configureCommon applies the settings, stopping at the first
 * one OpenSSL rejects; on success the caller receives the raw pointer and must free it.
 */
#include "lib/tls/context_setup.h"

#include <openssl/ssl.h>

#include "lib/crypto/openssl_error.h"
#include "lib/tls/suites.h"

namespace ferni::lib::tls::detail {

namespace {

Error configureCommon(SSL_CTX* ctx, uint16_t min_version, uint16_t max_version, const std::string& cipher_list,
                      const std::string& group_list) {
  if (!SSL_CTX_set_min_proto_version(ctx, min_version) || !SSL_CTX_set_max_proto_version(ctx, max_version))
    return crypto::OpenSSLError("tls: setting protocol versions");
  // OpenSSL keeps the TLS 1.3 suites apart from the older ones, so cipher_list governs only TLS
  // 1.2 and below.
  if (!SSL_CTX_set_cipher_list(ctx, cipher_list.c_str()) || !SSL_CTX_set_ciphersuites(ctx, TLS13Suites()))
    return crypto::OpenSSLError("tls: setting cipher suites");
  if (!SSL_CTX_set1_groups_list(ctx, group_list.c_str())) return crypto::OpenSSLError("tls: setting curves");
  return {};
}

}  // namespace

Result<SSL_CTX*> NewConfiguredContext(OSSL_LIB_CTX* lib, const SSL_METHOD* method, const SSL_CTX* shared,
                                      uint16_t min_version, uint16_t max_version, const std::string& cipher_list,
                                      const std::string& group_list) {
  SSL_CTX* ctx = SSL_CTX_new_ex(lib, nullptr, method);
  if (!ctx) return crypto::OpenSSLError("tls: creating context");
  // A library context of our own does not read the system's OpenSSL
  // configuration: keep the security level the shared context got from it.
  if (lib && shared) SSL_CTX_set_security_level(ctx, SSL_CTX_get_security_level(shared));
  if (Error err = configureCommon(ctx, min_version, max_version, cipher_list, group_list)) {
    // The caller gets only the error, so the half-configured context would leak if it were not
    // freed here.
    SSL_CTX_free(ctx);
    return err;
  }
  return ctx;
}

}  // namespace ferni::lib::tls::detail
