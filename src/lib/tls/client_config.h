// The client side of TLS: whom to trust and what to offer. Built once and
// shared by every connection that uses it.
#pragma once

#include <openssl/types.h>

// Declared by <openssl/ssl.h>, which this header need not pull in.
typedef struct ssl_session_st SSL_SESSION;

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/cert_pool.h"
#include "lib/tls/certified_key.h"
#include "lib/tls/types.h"

namespace ferni::lib::tls {

namespace detail {
class ThreadContexts;
}  // namespace detail

// Sessions that servers issued, by server name, for resumption; least
// recently stored ones go first when full. Thread-safe.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64);
  ~ClientSessionCache();
  ClientSessionCache(const ClientSessionCache&) = delete;
  ClientSessionCache& operator=(const ClientSessionCache&) = delete;

  size_t Size() const;

  // Internal to the TLS layer. Put takes over one reference; Get returns a
  // new reference (or null).
  void Put(const std::string& key, SSL_SESSION* session);
  SSL_SESSION* Get(const std::string& key) const;

 private:
  struct Entry {
    std::string key;
    SSL_SESSION* session;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Whether the client goes along when a TLS 1.2 server asks for a new
// handshake on an established connection. A refused request gets a
// "no_renegotiation" warning; the server decides what follows. A verified
// server may not present another certificate in a later handshake.
enum class Renegotiation { kNever, kOnce, kFreely };

struct ClientSettings {
  // Sent as SNI (unless it is an IP address) and checked against the
  // server's certificate. A connection may override it.
  std::string server_name;
  std::vector<std::string> alpn_protocols;
  // Trusted roots; null means the system's trust store.
  std::shared_ptr<const crypto::CertPool> roots;
  // Accept any server certificate (verify_peer_certificate still runs).
  bool insecure_skip_verify = false;
  uint16_t min_version = kVersionTLS12;
  uint16_t max_version = kVersionTLS13;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> curves;
  // Presented when the server asks for a client certificate (the first).
  std::vector<std::shared_ptr<const CertifiedKey>> certificates;
  VerifyPeerFunc verify_peer_certificate;
  // Where sessions are kept for resumption; null turns resumption off.
  std::shared_ptr<ClientSessionCache> session_cache;
  KeyLogFunc key_log;
  Renegotiation renegotiation = Renegotiation::kNever;
};

class ClientConfig {
 public:
  static Result<std::shared_ptr<ClientConfig>> New(ClientSettings settings);
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  const ClientSettings& Settings() const { return settings_; }
  // Internal to the TLS layer.
  SSL_CTX* NativeContext() const { return ctx_; }
  // The calling thread's copy of the native context (see thread_contexts.h);
  // the shared one when it could not be made.
  SSL_CTX* ThreadContext() const;
  const crypto::CertPool* Roots() const { return roots_.get(); }

 private:
  ClientConfig();
  // A native context made in lib (null: the shared library context).
  Result<SSL_CTX*> newNativeContext(OSSL_LIB_CTX* lib) const;

  ClientSettings settings_;
  std::string cipher_list_;
  std::string group_list_;
  std::string alpn_wire_;
  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<const crypto::CertPool> roots_;
  std::unique_ptr<detail::ThreadContexts> thread_contexts_;
};

}  // namespace ferni::lib::tls
