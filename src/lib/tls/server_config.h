// The server side of TLS: what a handshake offers and how it picks its
// certificate. A ServerConfig is built once (its OpenSSL context with it,
// and lazily a copy of that context for each thread that runs handshakes)
// and shared by every handshake that uses it; only the ticket keys change
// afterwards.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/crypto/cert_pool.h"
#include "lib/tls/certified_key.h"
#include "lib/tls/client_hello.h"
#include "lib/tls/ticket_keys.h"
#include "lib/tls/types.h"

namespace ferni::lib::tls {

namespace detail {
class ThreadContexts;
}  // namespace detail

class ServerConfig;

using GetConfigForClientFunc =
    std::function<async::Task<Result<std::shared_ptr<const ServerConfig>>>(const ClientHelloInfo&)>;
using GetCertificateFunc =
    std::function<async::Task<Result<std::shared_ptr<const CertifiedKey>>>(const ClientHelloInfo&)>;

struct ServerSettings {
  // Chooses the configuration for one handshake from its ClientHello; may
  // suspend (the handshake waits). A null result keeps this configuration;
  // an error ends the handshake with it. Only the configuration a connection
  // starts with is asked.
  GetConfigForClientFunc get_config_for_client;
  // Supplies the certificate; may suspend. Without it, the first of
  // `certificates` valid for the server name is used, else the first.
  GetCertificateFunc get_certificate;
  std::vector<std::shared_ptr<const CertifiedKey>> certificates;

  // Offered in this order of preference; empty turns ALPN off. A client
  // offering none of them fails the handshake, except one offering
  // http/1.1 to a server that speaks h2, which goes on without ALPN.
  std::vector<std::string> alpn_protocols;
  uint16_t min_version = kVersionTLS12;
  uint16_t max_version = kVersionTLS13;
  // IANA numbers in preference order (TLS 1.2 and below); empty: ECDHE
  // with AES-GCM or ChaCha20-Poly1305.
  std::vector<uint16_t> cipher_suites;
  // Named groups in preference order; empty: X25519, P-256, P-384.
  std::vector<uint16_t> curves;

  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  // Authorities that client certificates must chain to (verifying modes).
  std::shared_ptr<const crypto::CertPool> client_cas;
  VerifyPeerFunc verify_peer_certificate;

  bool session_tickets_disabled = false;
  KeyLogFunc key_log;
};

class ServerConfig {
 public:
  static Result<std::shared_ptr<ServerConfig>> New(ServerSettings settings);
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  const ServerSettings& Settings() const { return settings_; }

  // Installs the session ticket keys: the first encrypts new tickets, all
  // of them are accepted. Until called, a random key of this configuration
  // is used. Any thread, any time.
  Error SetTicketKeys(std::span<const TicketKeySecret> secrets);

  // Internal to the TLS layer.
  SSL_CTX* NativeContext() const { return ctx_; }
  // The native context for handshakes on the calling thread: the same
  // settings in a library context of the thread's own.
  SSL_CTX* ThreadContext() const;
  std::shared_ptr<const detail::TicketKeySet> TicketKeys() const;
  // Puts the settings that OpenSSL copies into each connection at its
  // creation onto ssl, which was made from another configuration.
  Error ApplyTo(SSL* ssl, const ServerConfig& previous) const;
  const std::string& AlpnWire() const { return alpn_wire_; }
  // The certificate already installed in the native context (every
  // connection starts with it), or null.
  const CertifiedKey* Preinstalled() const { return preinstalled_; }

 private:
  ServerConfig();
  // A native context with these settings in lib (null: the default one).
  Result<SSL_CTX*> newNativeContext(OSSL_LIB_CTX* lib) const;

  ServerSettings settings_;
  SSL_CTX* ctx_ = nullptr;
  const CertifiedKey* preinstalled_ = nullptr;
  std::string cipher_list_;
  std::string group_list_;
  std::string alpn_wire_;  // length-prefixed protocols
  int verify_mode_ = 0;
  mutable std::mutex tickets_mu_;
  std::shared_ptr<const detail::TicketKeySet> tickets_;
  std::unique_ptr<detail::ThreadContexts> thread_contexts_;
};

}  // namespace ferni::lib::tls
