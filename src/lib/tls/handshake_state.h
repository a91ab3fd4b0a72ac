// What one connection's OpenSSL callbacks share with the connection that
// drives them (internal to the TLS layer). It hangs off the SSL object.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/net/conn.h"
#include "lib/tls/client_hello.h"

namespace ferni::lib::tls {

class CertifiedKey;
class ClientConfig;
class ServerConfig;

namespace detail {

struct HandshakeState {
  bool server = false;
  const net::Conn* conn = nullptr;

  // Server side. `selected` is the configuration in force: `base` until the
  // ClientHello picked another.
  std::shared_ptr<const ServerConfig> base;
  std::shared_ptr<const ServerConfig> selected;
  std::optional<ClientHelloInfo> hello;
  bool hello_whole = false;  // hello has every field, not just the name
  bool config_resolved = false;
  bool cert_resolved = false;
  std::shared_ptr<const CertifiedKey> certificate;

  // Client side.
  std::shared_ptr<const ClientConfig> client;
  std::string server_name;
  std::string session_key;

  // The first failure a callback reported; the handshake ends with it.
  Error failure;
  std::vector<crypto::Certificate> presented;
  std::vector<std::vector<crypto::Certificate>> verified_chains;
};

HandshakeState* StateOf(const SSL* ssl);
void AttachState(SSL* ssl, HandshakeState* state);

void InstallServerCallbacks(SSL_CTX* ctx, const ServerConfig* config);
// Fetches the session ticket cipher from lib once for every ticket of ctx
// (freed with ctx).
Error SetTicketCipher(SSL_CTX* ctx, OSSL_LIB_CTX* lib);
void InstallClientCallbacks(SSL_CTX* ctx, const ClientConfig* config);

}  // namespace detail
}  // namespace ferni::lib::tls
