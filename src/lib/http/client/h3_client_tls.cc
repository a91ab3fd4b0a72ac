// TLS for the HTTP/3 client on GnuTLS: the server's certificate checked
// the way TCP connections check it, the client certificate, ALPN "h3",
// session tickets kept for resumption and early data, key logging.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "lib/base/format.h"
#include "lib/crypto/verify.h"
#include "lib/http/client/h3_client_internal.h"
#include "lib/http/h3/quic_tls.h"
#include "lib/net/ip.h"

namespace ferni::lib::http {

namespace {
// Servers whose tickets are kept.
constexpr std::size_t kMaxTickets = 256;
// A ticket bigger than this is not kept.
constexpr std::size_t kMaxTicketBytes = 16 * 1024;
}  // namespace

Result<std::shared_ptr<H3ClientContext>> H3ClientContext::New(tls::ClientSettings settings) {
  auto c = std::shared_ptr<H3ClientContext>(new H3ClientContext());
  c->roots_ = settings.roots;
  // Null roots mean the system's, loaded once for the context. When verification is skipped they
  // may stay null, since verifyServer then never uses them.
  if (!c->roots_ && !settings.insecure_skip_verify) {
    auto sys = crypto::CertPool::System();
    if (!sys.ok()) return Errorf("http3: system roots: %w", sys.error());
    c->roots_ = *sys;
  }
  // Just the first configured certificate is loaded and can be presented.
  if (!settings.certificates.empty() && settings.certificates.front()) {
    c->client_cert_ = std::make_unique<h3::GnutlsCredential>();
    if (Error err = h3::LoadGnutls(*settings.certificates.front(), *c->client_cert_)) return err;
  }
  c->priority_ = h3::QuicPriority(settings.curves, settings.cipher_suites);
  // Moved last, as the steps above still read the settings.
  c->settings_ = std::move(settings);
  return c;
}

H3ClientContext::~H3ClientContext() = default;

// The shared pointer keeps the ticket valid for the caller even if it is replaced or dropped right
// after the lock is released.
std::shared_ptr<const H3ClientContext::Ticket> H3ClientContext::FindTicket(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(key);
  return it == tickets_.end() ? nullptr : it->second;
}

void H3ClientContext::StoreTicket(const std::string& key, std::shared_ptr<const Ticket> t) const {
  // An oversized ticket is ignored and leaves any earlier one for the key in place.
  if (t->session.size() > kMaxTicketBytes) return;
  std::lock_guard lock(mu_);
  auto [it, added] = tickets_.insert_or_assign(key, std::move(t));
  // A known key only gets its ticket replaced and keeps its place, so order_ names each key once
  // and matches tickets_. Eviction follows first insertion, not last use: the 257th server pushes
  // out the first one added, even if its ticket was renewed since.
  if (!added) return;
  order_.push_back(key);
  if (order_.size() > kMaxTickets) {
    tickets_.erase(order_.front());
    order_.pop_front();
  }
}

namespace detail {

namespace {

// The session pointer is the connection's ref_, set in setupTLS, because ngtcp2's GnuTLS helpers
// expect an ngtcp2_crypto_conn_ref there. A bare H3ClientConn pointer in its place would break
// them.
H3ClientConn& connOf(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<H3ClientConn*>(ref->user_data);
}

}  // namespace

struct H3ClientTlsCallbacks {
  // The server's certificates: a chain to the roots, valid for the name,
  // then the settings' own check. Non-zero fails the handshake.
  static int verifyServer(gnutls_session_t session) {
    H3ClientConn& c = connOf(session);
    const tls::ClientSettings& s = c.opts_.context->Settings();
    c.verified_chains_.clear();
    auto presented = h3::PeerCertificates(session);
    if (!presented.ok()) {
      // GnuTLS learns only that the check failed, so the detailed reason is left in verify_err_.
      c.verify_err_ = Errorf("tls: failed to parse certificate from server: %w", presented.error());
      return -1;
    }
    c.peer_certs_ = std::move(*presented);
    if (c.peer_certs_.empty()) {
      c.verify_err_ = Error("tls: server presented no certificate");
      return -1;
    }
    // Skipping verification drops the chain and name checks only. The settings' own check below
    // still runs, with verified_chains_ empty.
    if (!s.insecure_skip_verify) {
      crypto::VerifyOptions vo;
      vo.roots = c.opts_.context->Roots();
      // The first certificate is the server's own and the rest may link it to a root. The empty
      // check above must come first, as subspan(1) needs at least one element.
      vo.intermediates = std::span<const crypto::Certificate>(c.peer_certs_).subspan(1);
      vo.hostname = c.server_name_;
      auto chain = crypto::VerifyChain(c.peer_certs_.front(), vo);
      if (!chain.ok()) {
        c.verify_err_ = Errorf("tls: failed to verify certificate: %w", chain.error());
        return -1;
      }
      c.verified_chains_.push_back(std::move(*chain));
    }
    if (s.verify_peer_certificate)
      if (Error err = s.verify_peer_certificate(c.peer_certs_, c.verified_chains_)) {
        c.verify_err_ = err;
        return -1;
      }
    return 0;
  }

  static int retrieveCert(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                          gnutls_pcert_st** pcert, unsigned int* pcert_length, gnutls_privkey_t* key) {
    h3::GnutlsCredential* cred = connOf(session).opts_.context->ClientCertificate();
    // Returning 0 with no certificate lets the handshake go on; whether that is enough is the
    // server's decision.
    if (!cred || cred->pcerts.empty()) {
      *pcert_length = 0;  // none to present
      *pcert = nullptr;
      *key = nullptr;
      return 0;
    }
    *pcert = cred->pcerts.data();
    *pcert_length = static_cast<unsigned>(cred->pcerts.size());
    *key = cred->key;
    // The pointers lead into the context's credential and ownership stays there.
    return 0;
  }

  static int keyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
    const tls::KeyLogFunc& log = connOf(session).opts_.context->Settings().key_log;
    if (log) log(h3::KeyLogLine(session, label, secret));
    return 0;
  }

  static int ticketReceived(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    // A server may send several tickets; each one stored replaces the last under the same key.
    connOf(session).storeTicket();
    return 0;
  }
};

Error H3ClientConn::setupTLS() {
  const H3ClientContext& ctx = *opts_.context;
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  gnutls_certificate_set_retrieve_function2(cred_, H3ClientTlsCallbacks::retrieveCert);
  gnutls_certificate_set_verify_function(cred_, H3ClientTlsCallbacks::verifyServer);
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS must not send it.
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  if (opts_.early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv < 0) return Errorf("http3: tls: %s", gnutls_strerror(rv));
  // Has to precede the handshake, since every callback finds its connection through this pointer.
  gnutls_session_set_ptr(session_, &ref_);
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Error("http3: tls: configuring session");
  if (Error err = h3::ConfigureQuicSession(session_, ctx.Priority(), cred_)) return err;
  // An empty name would leave verifyServer with nothing to match the certificate against, so it is
  // accepted only when that check is off.
  if (server_name_.empty() && !ctx.Settings().insecure_skip_verify)
    return Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  // SNI carries DNS names, not IP addresses. An address is left out of the hello but is still the
  // name verifyServer checks.
  if (!server_name_.empty() && !net::IsIP(server_name_))
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()); rv < 0)
      return Errorf("http3: tls: %s", gnutls_strerror(rv));
  gnutls_session_set_keylog_function(session_, H3ClientTlsCallbacks::keyLog);
  // Runs after GnuTLS has processed the ticket message, so the session data read by storeTicket
  // includes it.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     H3ClientTlsCallbacks::ticketReceived);
  return {};
}

void H3ClientConn::storeTicket() {
  if (!conn_) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) != 0) return;
  auto t = std::make_shared<H3ClientContext::Ticket>();
  t->session.assign(reinterpret_cast<const char*>(data.data), data.size);
  // GnuTLS allocated the data. It is freed as soon as it is copied, ahead of the return below.
  gnutls_free(data.data);
  // A resumed connection sends early data before the server's new transport parameters arrive and
  // must keep to the remembered limits. A ticket without them is therefore not stored.
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
    t->max_streams_bidi = p->initial_max_streams_bidi;
    t->max_streams_uni = p->initial_max_streams_uni;
    t->max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
    t->max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
    t->max_stream_data_uni = p->initial_max_stream_data_uni;
    t->max_data = p->initial_max_data;
    t->active_cid_limit = p->active_connection_id_limit;
  } else {
    return;
  }
  opts_.context->StoreTicket(ticket_key_, std::move(t));
}

}  // namespace detail
}  // namespace ferni::lib::http
