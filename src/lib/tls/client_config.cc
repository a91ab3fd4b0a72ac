/*
 * Turns client settings into OpenSSL contexts and caches sessions for resumption.
 * ClientConfig::New validates the settings, stores them in OpenSSL's own forms and builds a first
 * context from them; ThreadContext passes the same builder on for contexts of single threads. The
 * session cache owns one reference per entry and guards its list and index with one mutex.
 */
#include "lib/tls/client_config.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"
#include "lib/tls/context_setup.h"
#include "lib/tls/handshake_state.h"
#include "lib/tls/suites.h"
#include "lib/tls/thread_contexts.h"

namespace ferni::lib::tls {

// A capacity of 0 becomes 1, or Put would drop the session it had just added.
ClientSessionCache::ClientSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

ClientSessionCache::~ClientSessionCache() {
  for (auto& e : lru_) SSL_SESSION_free(e.session);
}

size_t ClientSessionCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// Takes over the caller's reference. With capacity 2, putting a, b and c leaves c and b: the list
// reaches 3 entries and the one at the back, a, is freed.
void ClientSessionCache::Put(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    SSL_SESSION_free(it->second->session);
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, session});
  index_[key] = lru_.begin();
  while (lru_.size() > capacity_) {
    SSL_SESSION_free(lru_.back().session);
    // The key lives in the list entry, so the index is cleaned before the entry is popped.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

SSL_SESSION* ClientSessionCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  SSL_SESSION* s = it->second->session;
  // The reference is added under the lock, so a Put on another thread cannot free the session
  // first. The caller must release it.
  SSL_SESSION_up_ref(s);
  return s;
}

namespace {

// For Renegotiation::kOnce: once a renegotiation has completed, the
// connection refuses any further one.
void refuseAfterRenegotiation(const SSL* ssl, int where, int) {
  // The first handshake ends here too, with a count of 0, so the option is set only after a real
  // renegotiation.
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_total_renegotiations(s) > 0) SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
}

void freeLeaf(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(ptr)); }

// Holds the leaf of the first handshake; freeLeaf drops its reference together with the SSL.
int firstLeafIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLeaf);
  return index;
}

// Where renegotiation is allowed, it must not change who the server is: a
// later handshake has to present the certificate the first one verified.
int keepServerIdentity(int preverify_ok, X509_STORE_CTX* xctx) {
  // Depth 0 is the leaf. Issuers and failures already found keep their verdict.
  if (!preverify_ok || X509_STORE_CTX_get_error_depth(xctx) != 0) return preverify_ok;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get_current_cert(xctx);
  if (!ssl || !leaf) return preverify_ok;
  const X509* first = static_cast<const X509*>(SSL_get_ex_data(ssl, firstLeafIndex()));
  if (!first) {
    // The stored leaf needs its own reference, which is given back if storing fails.
    if (X509_up_ref(leaf) == 1 && SSL_set_ex_data(ssl, firstLeafIndex(), leaf) != 1) X509_free(leaf);
    return 1;
  }
  if (X509_cmp(first, leaf) == 0) return 1;
  // Makes X509_verify_cert fail, so certVerifyCallback records the reason.
  X509_STORE_CTX_set_error(xctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

Result<std::shared_ptr<ClientConfig>> ClientConfig::New(ClientSettings settings) {
  if (settings.min_version < kVersionTLS10 || settings.max_version > kVersionTLS13 ||
      settings.min_version > settings.max_version)
    return Error("tls: invalid protocol version range");
  auto ciphers = detail::CipherListFor(settings.cipher_suites);
  if (!ciphers.ok()) return ciphers.error();
  auto groups = detail::GroupListFor(settings.curves);
  if (!groups.ok()) return groups.error();
  std::string alpn;
  for (const auto& p : settings.alpn_protocols) {
    // Each name is preceded by its length in one byte, hence the limit of 255: h2 becomes the byte
    // 2 followed by the two letters.
    if (p.empty() || p.size() > 255) return Error(Sprintf("tls: invalid ALPN protocol %q", p));
    alpn += static_cast<char>(p.size());
    alpn += p;
  }

  std::shared_ptr<ClientConfig> cfg(new ClientConfig());
  cfg->roots_ = settings.roots;
  // System roots are loaded only when they will be used: none were given and verification is on.
  if (!cfg->roots_ && !settings.insecure_skip_verify) {
    auto system = crypto::CertPool::System();
    if (!system.ok()) return system.error();
    cfg->roots_ = *system;
  }
  cfg->settings_ = std::move(settings);
  cfg->cipher_list_ = std::move(*ciphers);
  cfg->group_list_ = std::move(*groups);
  cfg->alpn_wire_ = std::move(alpn);
  // The builder reads the members, so all of them must be set before this call. ctx_ is still null
  // here.
  auto ctx = cfg->newNativeContext(nullptr);
  if (!ctx.ok()) return ctx.error();
  cfg->ctx_ = *ctx;
  return cfg;
}

Result<SSL_CTX*> ClientConfig::newNativeContext(OSSL_LIB_CTX* lib) const {
  const ClientSettings& s = settings_;
  auto made =
      detail::NewConfiguredContext(lib, TLS_client_method(), ctx_, s.min_version, s.max_version, cipher_list_, group_list_);
  if (!made.ok()) return made.error();
  SSL_CTX* ctx = *made;
  // From here on each error path has to free the new context; on success it passes to the caller.
  auto fail = [ctx](Error err) {
    SSL_CTX_free(ctx);
    return err;
  };
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  switch (s.renegotiation) {
    case Renegotiation::kNever:
      SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
      break;
    case Renegotiation::kOnce:
      SSL_CTX_set_info_callback(ctx, refuseAfterRenegotiation);
      break;
    case Renegotiation::kFreely:
      break;
  }
  // Unlike most of these calls, this one returns 0 on success.
  if (!alpn_wire_.empty() && SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn_wire_.data()),
                                                     static_cast<unsigned>(alpn_wire_.size())) != 0)
    return fail(crypto::OpenSSLError("tls: setting ALPN protocols"));
  // The context takes its own reference to the store, so the pool keeps its own.
  if (roots_ && !SSL_CTX_set1_verify_cert_store(ctx, roots_->Store()))
    return fail(crypto::OpenSSLError("tls: setting trusted roots"));
  // Verification always runs; the callback decides what a failure means.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER,
                     s.renegotiation != Renegotiation::kNever && !s.insecure_skip_verify ? keepServerIdentity
                                                                                          : nullptr);
  if (!s.certificates.empty() && s.certificates.front() &&
      !detail::UseCertifiedKey(ctx, *s.certificates.front(), lib))
    return fail(crypto::OpenSSLError("tls: setting client certificate"));
  // Sessions go to newSessionCallback and not into OpenSSL's internal store. Without a cache there
  // is nowhere to keep a ticket, so tickets are turned off as well.
  SSL_CTX_set_session_cache_mode(ctx, s.session_cache ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE
                                                      : SSL_SESS_CACHE_OFF);
  if (!s.session_cache) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  detail::InstallClientCallbacks(ctx, this);
  return ctx;
}

SSL_CTX* ClientConfig::ThreadContext() const {
  return thread_contexts_->ForThisThread([this](OSSL_LIB_CTX* lib) { return newNativeContext(lib); }, ctx_);
}

ClientConfig::ClientConfig() : thread_contexts_(std::make_unique<detail::ThreadContexts>()) {}

// ctx_ is still null when New failed before the first context was built, and SSL_CTX_free accepts
// that.
ClientConfig::~ClientConfig() { SSL_CTX_free(ctx_); }

}  // namespace ferni::lib::tls
