/*
 * Turns a ServerSettings into a ServerConfig that many handshakes can share: New checks the
 * settings, translates them into the strings and flags OpenSSL takes, and builds a native context
 * from them. The same builder, newNativeContext, runs again through ThreadContext for further
 * threads, so it relies on members that New sets before the configuration is handed out. The
 * ticket keys can be replaced later and are therefore guarded by tickets_mu_. ApplyTo serves a
 * connection that was created from one configuration and moves to another.
 */
#include "lib/tls/server_config.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"
#include "lib/tls/context_setup.h"
#include "lib/tls/handshake_state.h"
#include "lib/tls/suites.h"
#include "lib/tls/thread_contexts.h"

namespace ferni::lib::tls {

namespace {

constexpr unsigned char kSessionIdContext[] = "tls";
constexpr long kOptions = SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF |
                          SSL_OP_NO_COMPRESSION;

Error checkVersions(uint16_t min, uint16_t max) {
  auto valid = [](uint16_t v) { return v >= kVersionTLS10 && v <= kVersionTLS13; };
  if (!valid(min)) return Error(Sprintf("tls: unsupported minimum version 0x%04x", min));
  if (!valid(max)) return Error(Sprintf("tls: unsupported maximum version 0x%04x", max));
  if (min > max) return Error("tls: minimum version is above maximum version");
  return {};
}

// Each name follows a single length byte, hence the limit of 255. {"h2", "http/1.1"} becomes 0x02
// "h2" 0x08 "http/1.1", 12 bytes in all; an empty list gives an empty string.
Result<std::string> alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) return Error(Sprintf("tls: invalid ALPN protocol %q", p));
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// The flags say whether a certificate is asked for and whether its absence ends the handshake.
// They do not tell an accepting mode from a verifying one, so both modes of a pair map to the same
// value.
int verifyModeFor(ClientAuthType t) {
  switch (t) {
    case ClientAuthType::kNoClientCert:
      return SSL_VERIFY_NONE;
    case ClientAuthType::kRequestClientCert:
    case ClientAuthType::kVerifyClientCertIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuthType::kRequireAnyClientCert:
    case ClientAuthType::kRequireAndVerifyClientCert:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

}  // namespace

Result<std::shared_ptr<ServerConfig>> ServerConfig::New(ServerSettings settings) {
  if (Error err = checkVersions(settings.min_version, settings.max_version)) return err;
  // The constructor is private, which rules out make_shared. From here on an early return destroys
  // cfg, and its destructor frees the context if one was stored.
  std::shared_ptr<ServerConfig> cfg(new ServerConfig());
  auto ciphers = detail::CipherListFor(settings.cipher_suites);
  if (!ciphers.ok()) return ciphers.error();
  auto groups = detail::GroupListFor(settings.curves);
  if (!groups.ok()) return groups.error();
  auto alpn = alpnWire(settings.alpn_protocols);
  if (!alpn.ok()) return alpn.error();
  cfg->cipher_list_ = std::move(*ciphers);
  cfg->group_list_ = std::move(*groups);
  cfg->alpn_wire_ = std::move(*alpn);
  cfg->verify_mode_ = verifyModeFor(settings.client_auth);
  const bool verifies = settings.client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
                        settings.client_auth == ClientAuthType::kRequireAndVerifyClientCert;
  if (verifies && !settings.client_cas) return Error("tls: verifying client certificates needs client authorities");
  // The context builder reads settings_ and the members set above, so all of them must be in place
  // before it runs. The parameter is moved from here on; use s.
  cfg->settings_ = std::move(settings);
  const ServerSettings& s = cfg->settings_;

  // ctx_ is still null during this first call; calls made later through ThreadContext pass the
  // finished context on to NewConfiguredContext.
  auto ctx = cfg->newNativeContext(nullptr);
  if (!ctx.ok()) return ctx.error();
  cfg->ctx_ = *ctx;
  // A bare pointer is enough because settings_ keeps the certificate alive. The condition must
  // stay the same as the one in newNativeContext, or this would name a certificate that was not
  // installed.
  if (!s.certificates.empty() && s.certificates.front()) cfg->preinstalled_ = s.certificates.front().get();

  TicketKeySecret secret;
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    return crypto::OpenSSLError("tls: generating session ticket key");
  if (Error err = cfg->SetTicketKeys(std::span<const TicketKeySecret>(&secret, 1))) return err;
  // SetTicketKeys stores only keys derived from the secret, so this copy can be wiped.
  OPENSSL_cleanse(secret.data(), secret.size());
  return cfg;
}

// The caller owns the returned context: New stores it in ctx_, ThreadContexts in its entry. Once
// the context exists, errors must leave through fail, which frees it.
Result<SSL_CTX*> ServerConfig::newNativeContext(OSSL_LIB_CTX* lib) const {
  const ServerSettings& s = settings_;
  auto made =
      detail::NewConfiguredContext(lib, TLS_server_method(), ctx_, s.min_version, s.max_version, cipher_list_, group_list_);
  if (!made.ok()) return made.error();
  SSL_CTX* ctx = *made;
  auto fail = [ctx](Error err) {
    SSL_CTX_free(ctx);
    return err;
  };
  SSL_CTX_set_options(ctx, kOptions | (s.session_tickets_disabled ? SSL_OP_NO_TICKET : 0));
  // The option alone is not enough: under TLS 1.3 OpenSSL would still send tickets that refer to
  // stored sessions, and a count of 0 stops those too.
  SSL_CTX_set_num_tickets(ctx, s.session_tickets_disabled ? 0 : 1);
  // Resumption goes through tickets only; no per-server session store.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // sizeof counts the terminating NUL, so the context is the three bytes of "tls". OpenSSL refuses
  // to resume a session whose context differs, and a server that asks for client certificates
  // needs one set for resumption to work.
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  if (s.client_cas) {
    if (!SSL_CTX_set1_verify_cert_store(ctx, s.client_cas->Store()))
      return fail(crypto::OpenSSLError("tls: setting client authorities"));
    // The names tell the client which authorities are acceptable. ctx takes over the list with its
    // contents, so the names are duplicates and nothing is freed here.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& c : s.client_cas->Certificates())
      if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.get()))) sk_X509_NAME_push(names, n);
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  SSL_CTX_set_verify(ctx, verify_mode_, nullptr);
  detail::InstallServerCallbacks(ctx, this);
  if (Error err = detail::SetTicketCipher(ctx, lib)) return fail(err);
  // Installing a certificate checks it against its key, which costs about
  // as much as the handshake's own signature: do it once here for the
  // certificate most handshakes will use, not once per connection.
  if (!s.certificates.empty() && s.certificates.front()) {
    if (!detail::UseCertifiedKey(ctx, *s.certificates.front(), lib))
      return fail(crypto::OpenSSLError("tls: using certificate"));
  }
  return ctx;
}

SSL_CTX* ServerConfig::ThreadContext() const {
  return thread_contexts_->ForThisThread([this](OSSL_LIB_CTX* lib) { return newNativeContext(lib); }, ctx_);
}

ServerConfig::ServerConfig() : thread_contexts_(std::make_unique<detail::ThreadContexts>()) {}

// Connections still open hold their own reference to the context. The per-thread contexts go
// afterwards, when the member thread_contexts_ is destroyed.
ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

// The new set is complete before the lock is taken, and only the pointer changes under it. A
// caller that got the previous set from TicketKeys keeps that one intact.
Error ServerConfig::SetTicketKeys(std::span<const TicketKeySecret> secrets) {
  if (secrets.empty()) return Error("tls: no session ticket keys");
  auto set = std::make_shared<detail::TicketKeySet>();
  set->keys.reserve(secrets.size());
  for (const auto& s : secrets) set->keys.push_back(detail::DeriveTicketKey(s));
  std::lock_guard lock(tickets_mu_);
  tickets_ = std::move(set);
  return {};
}

std::shared_ptr<const detail::TicketKeySet> ServerConfig::TicketKeys() const {
  std::lock_guard lock(tickets_mu_);
  return tickets_;
}

// previous must be the configuration whose values ssl now carries, since a setting equal in both
// is left alone. Going from TLS 1.2-1.3 to 1.3-1.3, for example, sets both version bounds again
// but skips an unchanged cipher list.
Error ServerConfig::ApplyTo(SSL* ssl, const ServerConfig& previous) const {
  if (!SSL_set_SSL_CTX(ssl, ThreadContext())) return crypto::OpenSSLError("tls: switching configuration");
  const ServerSettings& s = settings_;
  if (s.min_version != previous.settings_.min_version || s.max_version != previous.settings_.max_version) {
    if (!SSL_set_min_proto_version(ssl, s.min_version) || !SSL_set_max_proto_version(ssl, s.max_version))
      return crypto::OpenSSLError("tls: setting protocol versions");
  }
  if (cipher_list_ != previous.cipher_list_ && !SSL_set_cipher_list(ssl, cipher_list_.c_str()))
    return crypto::OpenSSLError("tls: setting cipher suites");
  if (group_list_ != previous.group_list_ && !SSL_set1_groups_list(ssl, group_list_.c_str()))
    return crypto::OpenSSLError("tls: setting curves");
  if (verify_mode_ != previous.verify_mode_) SSL_set_verify(ssl, verify_mode_, nullptr);
  if (s.session_tickets_disabled != previous.settings_.session_tickets_disabled) {
    if (s.session_tickets_disabled) {
      SSL_set_options(ssl, SSL_OP_NO_TICKET);
      SSL_set_num_tickets(ssl, 0);
    } else {
      // SSL_set_options only adds bits, so allowing tickets again needs an explicit clear.
      SSL_clear_options(ssl, SSL_OP_NO_TICKET);
      SSL_set_num_tickets(ssl, 1);
    }
  }
  return {};
}

}  // namespace ferni::lib::tls
