// TLS for QUIC on GnuTLS: certificates chosen per server name through the
// same lookup as TCP (which may wait), ALPN "h3", the connection's TLS state.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/crypto/verify.h"
#include "lib/http/h3/h3_internal.h"
#include "lib/log/field.h"

namespace ferni::lib::http::h3::detail {

namespace {

// The connection a GnuTLS session belongs to.
Conn& connOf(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<Conn*>(ref->user_data);
}

// The DNS name the client asked for, lower-cased ("" without one).
std::string requestedName(gnutls_session_t session) {
  char name[256];
  size_t len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
    return ToLowerASCII(std::string_view(name, len));
  return {};
}

}  // namespace

namespace {


struct Resolved {
  std::shared_ptr<const tls::CertifiedKey> cert;
  std::shared_ptr<const tls::ServerConfig> selected;
};

// The certificate the TLS configuration picks for a handshake, as the
// TCP side picks it: the per-handshake configuration, then its lookup or
// its list (the first valid for the name, else the first).
async::Task<Result<Resolved>> resolveCertificate(std::shared_ptr<const tls::ServerConfig> base,
                                                 tls::ClientHelloInfo hello) {
  std::shared_ptr<const tls::ServerConfig> selected = base;
  if (base->Settings().get_config_for_client) {
    auto r = co_await base->Settings().get_config_for_client(hello);
    if (!r.ok()) co_return r.error();
    if (*r) selected = *r;
  }
  const tls::ServerSettings& s = selected->Settings();
  Resolved out;
  out.selected = selected;
  if (s.get_certificate) {
    auto c = co_await s.get_certificate(hello);
    if (!c.ok()) co_return c.error();
    out.cert = *c;
    co_return out;
  }
  if (s.certificates.empty()) co_return Error("tls: no certificate available");
  out.cert = s.certificates.front();
  for (const auto& c : s.certificates)
    if (c && !hello.server_name.empty() && !c->Leaf().VerifyHostname(hello.server_name)) {
      out.cert = c;
      break;
    }
  co_return out;
}

// NSS key log lines from GnuTLS's secrets.
int keyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  const Conn& c = connOf(session);
  // The configuration that picked the certificate (secrets come after that).
  const tls::ServerConfig& conf = c.cert_ && c.cert_->selected ? *c.cert_->selected : *c.Server().TLS();
  const tls::KeyLogFunc& log = conf.Settings().key_log;
  if (log) log(KeyLogLine(session, label, secret));
  return 0;
}

// What a certificate lookup is cached under: the name asked for, or for a
// client that asked for none, the local address it wrote to (a
// certificate may be chosen by it, as on TCP).
std::string certKey(const std::string& sni, const sockaddr_storage& local) {
  if (!sni.empty()) return sni;
  std::string addr = AddrText(local);
  return "@" + addr.substr(0, addr.rfind(':'));
}

// The addresses of a handshake's datagrams, for a certificate lookup that
// asks for the connection's: there is no stream behind them.
class DatagramPeer final : public net::Conn {
 public:
  DatagramPeer(const sockaddr_storage& local, const sockaddr_storage& remote, asio::any_io_executor ex)
      : local_(AddrText(local)), remote_(AddrText(remote)), ex_(std::move(ex)) {}
  async::Task<Result<std::size_t>> ReadSome(std::span<char>) override { co_return notAStream(); }
  async::Task<Error> Write(std::span<const std::span<const char>>) override { co_return notAStream(); }
  async::Task<Error> CloseWrite() override { co_return Error(); }
  void Close() override {}
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  static Error notAStream() { return Error("http3: a QUIC handshake is not a stream"); }
  std::string local_, remote_;
  asio::any_io_executor ex_;
};

}  // namespace

int TlsCallbacks::handshakeCompleted(ngtcp2_conn*, void* ud) {
  Conn& c = *static_cast<Conn*>(ud);
    auto st = std::make_shared<tls::ConnectionState>();
    FillTlsState(c.session_, *st);
    st->negotiated_protocol = "h3";
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(c.session_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
      st->server_name.assign(name, len);
    st->server_config = c.Server().TLS();
    if (c.cert_) st->certificate = c.cert_->source;
    st->peer_certificates = std::move(c.peer_certs_);
    st->verified_chains = std::move(c.verified_chains_);
    c.tls_state_ = std::move(st);
    // One ticket for resumption (and 0-RTT) next time; none where client
    // certificates are asked for, since a resumed session presents none.
    if (c.cert_ && c.cert_->selected && !c.cert_->selected->Settings().session_tickets_disabled &&
        c.cert_->selected->Settings().client_auth == tls::ClientAuthType::kNoClientCert)
      (void)gnutls_session_ticket_send(c.session_, 1, 0);
    return 0;
  }

int TlsCallbacks::retrieveCert(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*,
                               int, gnutls_pcert_st** pcert, unsigned int* pcert_length, gnutls_privkey_t* key) {
    Conn& c = connOf(session);
    const std::string sni = requestedName(session);
    std::shared_ptr<GnutlsCert> cert = c.ep_.CachedCert(&c.Server(), certKey(sni, c.local_));
    if (!cert) {
      // Looked up asynchronously; the handshake starts over once it is known.
      c.wanted_sni_ = sni;
      c.wants_cert_ = true;
      return -1;
    }
    if (cert->pcerts.empty()) return -1;  // known to have none: the handshake fails with an alert
    c.cert_ = cert;
    switch (cert->selected->Settings().client_auth) {
      case tls::ClientAuthType::kNoClientCert: break;
      case tls::ClientAuthType::kRequestClientCert:
      case tls::ClientAuthType::kVerifyClientCertIfGiven:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
        break;
      case tls::ClientAuthType::kRequireAnyClientCert:
      case tls::ClientAuthType::kRequireAndVerifyClientCert:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        break;
    }
    *pcert = cert->pcerts.data();
    *pcert_length = static_cast<unsigned>(cert->pcerts.size());
    *key = cert->key;
    return 0;
  }

// The client's certificates, checked as the TCP side checks them: chains
// to the configured authorities when the mode verifies, then the
// configuration's own check. Non-zero fails the handshake.
int TlsCallbacks::verifyClient(gnutls_session_t session) {
  Conn& c = connOf(session);
  if (!c.cert_ || !c.cert_->selected) return -1;
  const tls::ServerSettings& s = c.cert_->selected->Settings();
  c.verified_chains_.clear();
  auto presented = PeerCertificates(session);
  if (!presented.ok()) return -1;
  c.peer_certs_ = std::move(*presented);
  const bool required = s.client_auth == tls::ClientAuthType::kRequireAnyClientCert ||
                        s.client_auth == tls::ClientAuthType::kRequireAndVerifyClientCert;
  if (c.peer_certs_.empty()) return required ? -1 : 0;
  const bool verify = s.client_auth == tls::ClientAuthType::kVerifyClientCertIfGiven ||
                      s.client_auth == tls::ClientAuthType::kRequireAndVerifyClientCert;
  if (verify) {
    crypto::VerifyOptions opts;
    opts.roots = s.client_cas.get();
    if (!opts.roots) return -1;  // nothing to chain to: nobody passes
    opts.intermediates = std::span<const crypto::Certificate>(c.peer_certs_).subspan(1);
    opts.key_usages = {crypto::ExtKeyUsage::kClientAuth};
    auto chain = crypto::VerifyChain(c.peer_certs_.front(), opts);
    if (!chain.ok()) {
      c.Server().HTTP().Options().logger.Debug("http3: client certificate", log::Err(chain.error()));
      return -1;
    }
    c.verified_chains_.push_back(std::move(*chain));
  }
  if (s.verify_peer_certificate)
    if (Error err = s.verify_peer_certificate(c.peer_certs_, c.verified_chains_)) {
      c.Server().HTTP().Options().logger.Debug("http3: client certificate", log::Err(err));
      return -1;
    }
  return 0;
}

// A resumed session skips the certificate callback: the configuration for
// its server name is consulted here instead (looked up first when not
// known), and a ticket does not resume where that configuration asks for
// client certificates or turned tickets off.
int TlsCallbacks::clientHelloDone(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  if (!gnutls_session_is_resumed(session)) return 0;
  Conn& c = connOf(session);
  const std::string sni = requestedName(session);
  std::shared_ptr<GnutlsCert> cert = c.ep_.CachedCert(&c.Server(), certKey(sni, c.local_));
  if (!cert) {
    c.wanted_sni_ = sni;
    c.wants_cert_ = true;
    return GNUTLS_E_INTERRUPTED;
  }
  if (cert->pcerts.empty() || !cert->selected) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  const tls::ServerSettings& s = cert->selected->Settings();
  if (s.session_tickets_disabled || s.client_auth != tls::ClientAuthType::kNoClientCert)
    return GNUTLS_E_CERTIFICATE_REQUIRED;
  c.cert_ = cert;
  return 0;
}

Error Conn::setupTLS() {
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  gnutls_certificate_set_retrieve_function2(cred_, TlsCallbacks::retrieveCert);
  gnutls_certificate_set_verify_function(cred_, TlsCallbacks::verifyClient);
  const tls::ServerSettings& settings = Server().TLS()->Settings();
  const bool early = ep_.AllowEarlyData() && ep_.AntiReplay() && !settings.session_tickets_disabled;
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA;
  if (early) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv < 0) return Errorf("http3: tls: %s", gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Error("http3: tls: configuring session");
  if (Error err = ConfigureQuicSession(session_, QuicPriority(), cred_)) return err;
  if (!settings.session_tickets_disabled)
    if (int rv = gnutls_session_ticket_enable_server(session_, &ep_.TicketKey()); rv < 0)
      return Errorf("http3: tls: %s", gnutls_strerror(rv));
  if (early) {
    gnutls_anti_replay_enable(session_, ep_.AntiReplay());
    gnutls_record_set_max_early_data_size(session_, 0xffffffffu);
  }
  gnutls_session_set_keylog_function(session_, keyLog);
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     TlsCallbacks::clientHelloDone);
  gnutls_session_set_ptr(session_, &ref_);
  return {};
}

std::shared_ptr<GnutlsCert> Endpoint::CachedCert(const H3Server* srv, const std::string& name) {
  if (srv != certs_server_) {
    // Another configuration answers now: what it picks may differ.
    certs_.clear();
    certs_server_ = srv;
    return nullptr;
  }
  auto it = certs_.find(name);
  if (it == certs_.end()) return nullptr;
  if (std::chrono::steady_clock::now() >= it->second->expires) {
    certs_.erase(it);
    return nullptr;
  }
  return it->second;
}

void Endpoint::lookUpCertificate(std::shared_ptr<H3Server> srv, std::string key, std::string sni,
                                 const sockaddr_storage& local, const sockaddr_storage& remote) {
  tls::ClientHelloInfo hello;
  hello.server_name = sni;
  hello.alpn_protocols = {"h3"};
  hello.supported_versions = {0x0304};
  hello.cipher_suites = {0x1301, 0x1302, 0x1303};
  hello.supported_curves = {0x001d, 0x0017, 0x0018};
  hello.signature_schemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0401, 0x0501, 0x0601};
  hello.ctx = srv->HTTP().Options().base_context;
  auto task = [](std::shared_ptr<Endpoint> self, std::shared_ptr<H3Server> srv, std::string key, std::string sni,
                 tls::ClientHelloInfo hello, sockaddr_storage local, sockaddr_storage remote) -> async::Task<void> {
    const log::Logger& logger = srv->HTTP().Options().logger;
    DatagramPeer peer(local, remote, self->ex_);
    hello.conn = &peer;
    auto got = co_await resolveCertificate(srv->TLS(), std::move(hello));
    std::shared_ptr<GnutlsCert> cert;
    if (got.ok() && got->cert) {
      auto converted = std::make_shared<GnutlsCert>();
      if (Error err = LoadGnutls(*got->cert, *converted)) {
        logger.Error("http3: certificate", log::Err(err));
      } else {
        cert = std::move(converted);
        cert->source = got->cert;
        cert->selected = got->selected;
      }
    } else if (!got.ok()) {
      logger.Debug("http3: no certificate", log::String("server_name", sni), log::Err(got.error()));
    }
    auto it = self->pending_.find(key);
    if (it == self->pending_.end()) co_return;
    std::vector<Datagram> datagrams = std::move(it->second);
    self->pending_.erase(it);
    if (self->closed_) co_return;
    // Without one the handshake is answered with an alert; a while later
    // the lookup is tried again.
    if (!cert) cert = std::make_shared<GnutlsCert>();
    cert->expires = std::chrono::steady_clock::now() + (cert->pcerts.empty() ? kCertTTL / 6 : kCertTTL);
    if (self->certs_server_ != srv.get()) {
      self->certs_.clear();
      self->certs_server_ = srv.get();
    }
    if (self->certs_.size() >= kMaxCachedCerts) self->certs_.clear();
    self->certs_[certKey(sni, local)] = cert;
    for (const Datagram& d : datagrams)
      self->onDatagram(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size(), d.local, d.local_len, d.remote,
                       d.remote_len);
  };
  asio::co_spawn(ex_,
                 task(shared_from_this(), std::move(srv), std::move(key), std::move(sni), std::move(hello), local, remote),
                 asio::detached);
}

}  // namespace ferni::lib::http::h3::detail
