#include "lib/http/h3/h3_server.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nghttp3/nghttp3.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/buffers.h"
#include "lib/http/decimal.h"
#include "lib/http/errors.h"
#include "lib/http/h2/h2_wait.h"
#include "lib/http/h3/h3_fields.h"
#include "lib/http/sniff.h"
#include "lib/http/status.h"
#include "lib/log/field.h"
#include "lib/tls/server_config.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http::h3 {

namespace asio = boost::asio;
using http::detail::H2Wait;
using http::detail::kNoDeadline;
using http::detail::TimePoint;
using http::detail::AppendDateLine;
using http::detail::kWriteBufferSize;
using http::detail::TakeQueued;

namespace detail {

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kStreamWindow = 256 * 1024;
constexpr std::size_t kConnWindow = 1024 * 1024;
// Response bytes a stream keeps queued or unacknowledged before its writer waits.
constexpr std::size_t kMaxOutQueued = 1024 * 1024;
// Certificate lookups remembered per server name, and for how long.
constexpr std::size_t kMaxCachedCerts = 256;
constexpr auto kCertTTL = std::chrono::seconds(30);
// First datagrams of handshakes that wait for a certificate lookup.
constexpr std::size_t kMaxPending = 256;
constexpr std::size_t kMaxPendingDatagrams = 8;
constexpr std::size_t kMaxPendingDatagramSize = 4096;

const char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(async::Clock::now().time_since_epoch()).count());
}

void randomBytes(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

const Error& errStreamClosed() {
  static const Error err("http3: stream closed");
  return err;
}

// A certificate chain and key in GnuTLS form.
struct GnutlsCert {
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;
  std::shared_ptr<const tls::CertifiedKey> source;
  std::chrono::steady_clock::time_point expires;
  ~GnutlsCert() {
    for (auto& p : pcerts) gnutls_pcert_deinit(&p);
    if (key) gnutls_privkey_deinit(key);
  }
};

Result<std::shared_ptr<GnutlsCert>> toGnutls(const tls::CertifiedKey& ck) {
  auto out = std::make_shared<GnutlsCert>();
  for (const crypto::Certificate& c : ck.Chain()) {
    const std::string& der = c.DER();
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
    gnutls_pcert_st pc;
    if (int rv = gnutls_pcert_import_x509_raw(&pc, &d, GNUTLS_X509_FMT_DER, 0); rv < 0)
      return Errorf("http3: certificate: %s", gnutls_strerror(rv));
    out->pcerts.push_back(pc);
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, ck.Key().get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    if (bio) BIO_free(bio);
    return Error("http3: private key: cannot encode");
  }
  char* pem = nullptr;
  const long n = BIO_get_mem_data(bio, &pem);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem), static_cast<unsigned>(n)};
  int rv = gnutls_privkey_init(&out->key);
  if (rv >= 0) rv = gnutls_privkey_import_x509_raw(out->key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
  OPENSSL_cleanse(pem, static_cast<size_t>(n));
  BIO_free(bio);
  if (rv < 0) return Errorf("http3: private key: %s", gnutls_strerror(rv));
  return out;
}

// The certificate the TLS configuration picks for a handshake, as the
// TCP side picks it: the per-handshake configuration, then its lookup or
// its list (the first valid for the name, else the first).
async::Task<Result<std::shared_ptr<const tls::CertifiedKey>>> resolveCertificate(
    std::shared_ptr<const tls::ServerConfig> base, tls::ClientHelloInfo hello) {
  std::shared_ptr<const tls::ServerConfig> selected = base;
  if (base->Settings().get_config_for_client) {
    auto r = co_await base->Settings().get_config_for_client(hello);
    if (!r.ok()) co_return r.error();
    if (*r) selected = *r;
  }
  const tls::ServerSettings& s = selected->Settings();
  if (s.get_certificate) co_return co_await s.get_certificate(hello);
  if (s.certificates.empty()) co_return Error("tls: no certificate available");
  for (const auto& c : s.certificates)
    if (c && !hello.server_name.empty() && !c->Leaf().VerifyHostname(hello.server_name)) co_return c;
  co_return s.certificates.front();
}

nghttp3_nv makeNv(const std::string& name, const std::string& value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

class Conn;
class Stream;

// ---------------------------------------------------------------------------
// Endpoint: one UDP socket, its connections and their routing.

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(H3Server& server, asio::any_io_executor ex, int fd, sockaddr_storage local, socklen_t local_len,
           std::shared_ptr<H3Server> keep)
      : server_(server), keep_(std::move(keep)), ex_(std::move(ex)), sock_(ex_, fd), local_(local),
        local_len_(local_len) {}

  void Start() {
    asio::post(ex_, [self = shared_from_this()] { self->waitRead(); });
  }
  void StartShutdown();
  void Close();

  // For connections.
  H3Server& Server() { return server_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  bool AddCid(std::string_view cid, Conn* c) { return cids_.Add(cid, c); }
  void RemoveCid(std::string_view cid) { cids_.Remove(cid); }
  void Send(const ngtcp2_path& path, const uint8_t* data, size_t len);
  // Drops c (on this loop, after the current callbacks).
  void Remove(Conn* c);
  // The cached GnuTLS certificate for a server name, or null.
  std::shared_ptr<GnutlsCert> CachedCert(const std::string& sni);
  bool ShuttingDown() const { return shutting_down_; }

 private:
  void waitRead();
  void readAll();
  void onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& local, socklen_t local_len,
                  const sockaddr_storage& remote, socklen_t remote_len);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& local, socklen_t local_len,
                              const sockaddr_storage& remote, socklen_t remote_len);
  void lookUpCertificate(std::string key, std::string sni);

  H3Server& server_;
  // The server outlives its endpoints (connections still count on it).
  std::shared_ptr<H3Server> keep_;
  asio::any_io_executor ex_;
  asio::posix::stream_descriptor sock_;
  sockaddr_storage local_;
  socklen_t local_len_;
  CidTable<Conn> cids_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  struct Datagram {
    std::string data;
    sockaddr_storage local, remote;
    socklen_t local_len, remote_len;
  };
  std::unordered_map<std::string, std::vector<Datagram>> pending_;
  std::unordered_map<std::string, std::shared_ptr<GnutlsCert>> certs_;
  bool shutting_down_ = false;
  bool closed_ = false;
  friend class Conn;
};

// ---------------------------------------------------------------------------
// Stream: one request and its response.

class Body final : public http::Body {
 public:
  explicit Body(Stream& s) : s_(s) {}
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override;
  Error Close() override;

 private:
  Stream& s_;
};

class Writer final : public ResponseWriter, public Unwrapper, public Flusher, public Aborter {
 public:
  explicit Writer(Stream& s) : s_(s) {}
  lib::http::Header& Header() override { return header_; }
  async::Task<Error> WriteHeader(int status_code) override;
  async::Task<Error> Write(std::span<const char> data) override;
  ResponseWriter* Unwrap() override { return nullptr; }
  async::Task<Error> Flush() override;
  void Abort() override;

  void Finish();
  void Refuse(int status);
  bool Aborted() const { return aborted_; }
  // The trailer section, once the body is done.
  bool HasTrailers() const;

 private:
  Error commit(bool final);
  Error admit(int64_t n, bool& send);
  Stream& s_;
  lib::http::Header header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool aborted_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
};

class Stream final : public RequestCtxSource {
 public:
  Stream(Conn& c, int64_t stream_id, std::size_t max_header_bytes, std::size_t max_fields)
      : conn(c), id(stream_id), head(max_header_bytes, max_fields), body(*this), writer(*this) {}

  async::Ctx MakeRequestCtx() override;
  void CancelCtx() {
    if (ctx_made) ctx_cancel();
  }
  // Bytes the handler has taken: the client may send as much again.
  void Consumed(std::size_t n);
  // Response bytes queued and not yet acknowledged.
  std::size_t OutQueued() const { return out_bytes; }
  void QueueOut(std::span<const char> data);
  // Lets nghttp3 read what is queued (resumes a deferred stream).
  void Kick();

  Conn& conn;
  int64_t id;
  RequestHead head;
  Request req;
  Body body;
  Writer writer;
  bool head_done = false;
  bool in_trailers = false;

  std::string in;
  std::size_t in_off = 0;
  bool in_done = false;
  bool body_closed = false;

  // Response chunks: [0, handed) given to nghttp3 and kept until acked.
  std::deque<std::string> out;
  std::size_t handed = 0;
  std::size_t front_acked = 0;
  std::size_t out_bytes = 0;
  bool deferred = false;
  bool handler_done = false;
  bool response_submitted = false;
  bool trailers_sent = false;
  bool closed = false;

  // The server's read and write timeouts, from the end of the head.
  TimePoint read_fatal = kNoDeadline, write_fatal = kNoDeadline;
  H2Wait read_wait, write_wait;
  async::CancelFunc ctx_cancel;
  bool ctx_made = false;
};

// ---------------------------------------------------------------------------
// Conn: one QUIC connection with its HTTP/3 session.

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Endpoint& ep, const sockaddr_storage& local, socklen_t local_len, const sockaddr_storage& remote,
       socklen_t remote_len)
      : ep_(ep), ep_keep_(ep.shared_from_this()), ex_(ep.Executor()), timer_(ex_), local_(local), remote_(remote), local_len_(local_len),
        remote_len_(remote_len) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  ~Conn() { release(); }

  Error Init(const ngtcp2_pkt_hd& hd);
  // Feeds one datagram.
  void OnPacket(const uint8_t* data, size_t len, const sockaddr_storage& local, socklen_t local_len,
                const sockaddr_storage& remote, socklen_t remote_len);
  // The handshake stopped for a certificate lookup (its server name).
  bool WantsCertificate() const { return wants_cert_; }
  const std::string& WantedName() const { return wanted_sni_; }
  const std::string& InitialDcid() const { return initial_dcid_; }
  void StartShutdown();
  // Closes now (no close frame), releases everything.
  void Drop();

  // For streams.
  nghttp3_conn* H3() const { return h3_; }
  ngtcp2_conn* Q() const { return conn_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  void ScheduleSend();
  void ResetStream(Stream& s, uint64_t code);
  void FillRequest(Request& req) const;
  const async::Ctx& ConnCtx() const { return ctx_; }
  Endpoint& Ep() { return ep_; }

  // Callbacks.
  std::shared_ptr<GnutlsCert> cert_;
  std::string wanted_sni_;
  bool wants_cert_ = false;

 private:
  static ngtcp2_callbacks quicCallbacks();
  static nghttp3_callbacks h3Callbacks();
  Error setupTLS();
  int setupHttp3();
  void sendPackets();
  void armTimer();
  void onTimer();
  // Ends the connection with a close frame (error from liberr).
  void closeWithError(int liberr);
  void closeApp(uint64_t code);
  void enterClosing(std::string packet);
  void release();
  void runHandler(std::shared_ptr<Stream> s);
  void handlerEnded();
  void maybeFinishShutdown();
  std::shared_ptr<Stream> stream(int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  Endpoint& ep_;
  // Handlers may hold the connection past its endpoint's close.
  std::shared_ptr<Endpoint> ep_keep_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  sockaddr_storage local_, remote_;
  socklen_t local_len_, remote_len_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string initial_dcid_;
  std::vector<std::string> cids_;
  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
  std::size_t handlers_ = 0;
  std::string local_text_, remote_text_;
  std::shared_ptr<const tls::ConnectionState> tls_state_;
  async::Ctx ctx_;
  async::CancelFunc cancel_;
  bool ctx_made_ = false;
  uint64_t h3_error_ = 0;  // an HTTP/3 error to close with
  bool send_scheduled_ = false;
  bool closing_ = false;  // closing or draining: nothing more goes out but the close
  bool dropped_ = false;
  bool shutdown_ = false;
  friend class Endpoint;
  friend class Stream;
  friend class Writer;
  friend class Body;
  friend struct Callbacks;
};

std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return Sprintf("%s:%d", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, ntohs(a->sin6_port));
}

// ---------------------------------------------------------------------------
// Callbacks from ngtcp2, nghttp3 and GnuTLS.

struct Callbacks {
  static Conn& C(void* user_data) { return *static_cast<Conn*>(user_data); }
  static Stream* S(void* stream_user_data) { return static_cast<Stream*>(stream_user_data); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int getNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Conn& c = C(ud);
    for (;;) {
      randomBytes(cid->data, cidlen);
      cid->datalen = cidlen;
      std::string key(reinterpret_cast<char*>(cid->data), cidlen);
      if (c.ep_.AddCid(key, &c)) {
        c.cids_.push_back(std::move(key));
        break;
      }
    }
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn& c = C(ud);
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    c.ep_.RemoveCid(key);
    std::erase(c.cids_, key);
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    Conn& c = C(ud);
    if (!c.h3_) return 0;
    const nghttp3_ssize n = nghttp3_conn_read_stream(c.h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (n < 0) {
      c.h3_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_stream_offset(c.conn_, id, static_cast<uint64_t>(n));
    ngtcp2_conn_extend_max_offset(c.conn_, static_cast<uint64_t>(n));
    return 0;
  }

  static int ackedOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
    Conn& c = C(ud);
    if (c.h3_ && nghttp3_conn_add_ack_offset(c.h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (!c.h3_) return 0;
    const int rv = nghttp3_conn_close_stream(c.h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      c.h3_error_ = nghttp3_err_infer_quic_app_error_code(rv);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c.conn_, 1);
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    Conn& c = C(ud);
    if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int streamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Conn& c = C(ud);
    if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Conn& c = C(ud);
    if (c.h3_ && nghttp3_conn_unblock_stream(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    Conn& c = C(ud);
    auto st = std::make_shared<tls::ConnectionState>();
    st->version = 0x0304;
    switch (gnutls_cipher_get(c.session_)) {
      case GNUTLS_CIPHER_AES_128_GCM: st->cipher_suite = 0x1301; break;
      case GNUTLS_CIPHER_AES_256_GCM: st->cipher_suite = 0x1302; break;
      case GNUTLS_CIPHER_CHACHA20_POLY1305: st->cipher_suite = 0x1303; break;
      case GNUTLS_CIPHER_AES_128_CCM: st->cipher_suite = 0x1304; break;
      default: break;
    }
    st->negotiated_protocol = "h3";
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(c.session_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
      st->server_name.assign(name, len);
    st->server_config = c.ep_.Server().TLS();
    if (c.cert_) st->certificate = c.cert_->source;
    c.tls_state_ = std::move(st);
    return 0;
  }

  static int recvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
    return C(ud).setupHttp3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // ---- nghttp3 ----
  static int h3Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
    Stream* s = S(sud);
    if (!s) return 0;
    while (len > 0 && !s->out.empty() && s->handed > 0) {
      std::string& front = s->out.front();
      const std::size_t take = std::min<uint64_t>(len, front.size() - s->front_acked);
      s->front_acked += take;
      s->out_bytes -= take;
      len -= take;
      if (s->front_acked == front.size()) {
        s->out.pop_front();
        --s->handed;
        s->front_acked = 0;
      }
    }
    s->write_wait.Wake();
    return 0;
  }

  static int h3StreamClose(nghttp3_conn*, int64_t id, uint64_t, void* ud, void* sud) {
    Conn& c = C(ud);
    if (Stream* s = S(sud)) {
      s->closed = true;
      s->CancelCtx();
      s->read_wait.Wake();
      s->write_wait.Wake();
    }
    c.streams_.erase(id);
    // Not from inside the packet being read.
    if (c.shutdown_) asio::post(c.ex_, [self = c.shared_from_this()] { self->maybeFinishShutdown(); });
    return 0;
  }

  static int h3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void* sud) {
    Conn& c = C(ud);
    Stream* s = S(sud);
    if (!s || s->handler_done || s->body_closed) {
      // Nobody will read it.
      ngtcp2_conn_extend_max_stream_offset(c.conn_, id, len);
      ngtcp2_conn_extend_max_offset(c.conn_, len);
      return 0;
    }
    if (s->in_off == s->in.size()) {
      s->in.clear();
      s->in_off = 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->read_wait.Wake();
    return 0;
  }

  static int h3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
    Conn& c = C(ud);
    ngtcp2_conn_extend_max_stream_offset(c.conn_, id, n);
    ngtcp2_conn_extend_max_offset(c.conn_, n);
    return 0;
  }

  static int h3BeginHeaders(nghttp3_conn* h3, int64_t id, void* ud, void*) {
    Conn& c = C(ud);
    const H3Options& o = c.ep_.Server().Options();
    auto s = std::make_shared<Stream>(c, id, o.max_header_bytes ? o.max_header_bytes : (1 << 20),
                                      c.ep_.Server().HTTP().Options().max_header_count);
    nghttp3_conn_set_stream_user_data(h3, id, s.get());
    c.streams_[id] = std::move(s);
    return 0;
  }

  static int h3RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                          void* sud) {
    Stream* s = S(sud);
    if (!s) return 0;
    const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string_view nv(reinterpret_cast<const char*>(n.base), n.len), vv(reinterpret_cast<const char*>(v.base), v.len);
    if (s->in_trailers) {
      if (!nv.empty() && nv[0] != ':' && ValidHeaderFieldName(nv) && ValidHeaderFieldValue(vv) &&
          s->req.trailer.Fields().size() < 100)
        s->req.trailer.AddCanonical(CanonicalHeaderKey(nv), std::string(vv));
      return 0;
    }
    s->head.OnField(nv, vv);
    return 0;
  }

  static int h3EndHeaders(nghttp3_conn*, int64_t, int fin, void* ud, void* sud) {
    Conn& c = C(ud);
    Stream* s = S(sud);
    if (!s) return 0;
    s->head_done = true;
    s->in_done = fin != 0;
    auto self = c.stream(s->id);
    if (!self) return 0;
    c.FillRequest(s->req);
    if (int status = s->head.Finish(s->req)) {
      s->writer.Refuse(status);
      return 0;
    }
    if (fin) {
      s->req.content_length = 0;
      s->req.body = NoBody();
    } else {
      s->req.body = BodyPtr(BodyPtr(), &s->body);  // lives as long as the stream
    }
    if (c.shutdown_) {
      // Past our GOAWAY: the client retries elsewhere.
      c.ResetStream(*s, NGHTTP3_H3_REQUEST_REJECTED);
      return 0;
    }
    c.runHandler(std::move(self));
    return 0;
  }

  static int h3BeginTrailers(nghttp3_conn*, int64_t, void*, void* sud) {
    if (Stream* s = S(sud)) s->in_trailers = true;
    return 0;
  }

  static int h3EndStream(nghttp3_conn*, int64_t, void*, void* sud) {
    if (Stream* s = S(sud)) {
      s->in_done = true;
      s->read_wait.Wake();
    }
    return 0;
  }

  static int h3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (ngtcp2_conn_shutdown_stream_read(c.conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int h3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (ngtcp2_conn_shutdown_stream_write(c.conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static nghttp3_ssize readData(nghttp3_conn* h3, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                void*, void* sud) {
    Stream* s = S(sud);
    if (!s) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = 0;
    while (n < veccnt && s->handed < s->out.size()) {
      std::string& chunk = s->out[s->handed++];
      vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
      vec[n].len = chunk.size();
      ++n;
    }
    if (s->handler_done && s->handed == s->out.size()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      if (s->writer.HasTrailers() && !s->trailers_sent) {
        s->trailers_sent = true;
        std::vector<std::pair<std::string, std::string>> fields;
        CollectTrailers(s->writer.Header(), fields);
        if (!fields.empty()) {
          std::vector<nghttp3_nv> nva;
          for (const auto& [k, v] : fields) nva.push_back(makeNv(k, v));
          if (nghttp3_conn_submit_trailers(h3, id, nva.data(), nva.size()) == 0) *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
        }
      }
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }

  // ---- GnuTLS ----
  static int retrieveCert(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                          gnutls_pcert_st** pcert, unsigned int* pcert_length, gnutls_privkey_t* key) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn& c = *static_cast<Conn*>(ref->user_data);
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    std::string sni;
    if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
      sni = ToLowerASCII(std::string_view(name, len));
    std::shared_ptr<GnutlsCert> cert = c.ep_.CachedCert(sni);
    if (!cert) {
      // Looked up asynchronously; the handshake starts over once it is known.
      c.wanted_sni_ = sni;
      c.wants_cert_ = true;
      return -1;
    }
    if (cert->pcerts.empty()) return -1;  // known to have none: the handshake fails with an alert
    c.cert_ = cert;
    *pcert = cert->pcerts.data();
    *pcert_length = static_cast<unsigned>(cert->pcerts.size());
    *key = cert->key;
    return 0;
  }
};

ngtcp2_callbacks Conn::quicCallbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::getNewCid;
  cb.remove_connection_id = Callbacks::removeCid;
  cb.recv_stream_data = Callbacks::recvStreamData;
  cb.acked_stream_data_offset = Callbacks::ackedOffset;
  cb.stream_close = Callbacks::streamClose;
  cb.stream_reset = Callbacks::streamReset;
  cb.stream_stop_sending = Callbacks::streamStopSending;
  cb.extend_max_stream_data = Callbacks::extendMaxStreamData;
  cb.recv_tx_key = Callbacks::recvTxKey;
  cb.handshake_completed = Callbacks::handshakeCompleted;
  return cb;
}

nghttp3_callbacks Conn::h3Callbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::h3Acked;
  cb.stream_close = Callbacks::h3StreamClose;
  cb.recv_data = Callbacks::h3RecvData;
  cb.deferred_consume = Callbacks::h3DeferredConsume;
  cb.begin_headers = Callbacks::h3BeginHeaders;
  cb.recv_header = Callbacks::h3RecvHeader;
  cb.end_headers = Callbacks::h3EndHeaders;
  cb.begin_trailers = Callbacks::h3BeginTrailers;
  cb.recv_trailer = Callbacks::h3RecvHeader;
  cb.end_trailers = nullptr;
  cb.stop_sending = Callbacks::h3StopSending;
  cb.end_stream = Callbacks::h3EndStream;
  cb.reset_stream = Callbacks::h3ResetStream;
  return cb;
}

// ---------------------------------------------------------------------------
// Conn

Error Conn::setupTLS() {
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  gnutls_certificate_set_retrieve_function2(cred_, Callbacks::retrieveCert);
  if (int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Error("http3: tls: configuring session");
  if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (int rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0)
    return Errorf("http3: tls: %s", gnutls_strerror(rv));
  gnutls_session_set_ptr(session_, &ref_);
  return {};
}

Error Conn::Init(const ngtcp2_pkt_hd& hd) {
  if (Error err = setupTLS()) return err;
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  for (;;) {
    randomBytes(scid.data, kScidLen);
    std::string key(reinterpret_cast<char*>(scid.data), kScidLen);
    if (ep_.AddCid(key, this)) {
      cids_.push_back(std::move(key));
      break;
    }
  }
  initial_dcid_.assign(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  if (ep_.AddCid(initial_dcid_, this)) cids_.push_back(initial_dcid_);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.max_window = 6 * kConnWindow;
  settings.max_stream_window = 4 * kStreamWindow;
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;

  const H3Options& o = ep_.Server().Options();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = o.max_streams;
  params.initial_max_streams_uni = 3;
  const int64_t idle = o.idle_timeout.Nanoseconds() > 0 ? o.idle_timeout.Nanoseconds() : 30 * NGTCP2_SECONDS;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(idle);
  params.active_connection_id_limit = 7;
  params.stateless_reset_token_present = 1;
  randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  params.original_dcid = hd.dcid;

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                   nullptr};
  const ngtcp2_callbacks cb = quicCallbacks();
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                      this);
      rv != 0)
    return Errorf("http3: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  local_text_ = addrText(local_);
  remote_text_ = addrText(remote_);
  std::tie(ctx_, cancel_) = async::WithCancel(ep_.Server().HTTP().Options().base_context);
  ctx_made_ = true;
  ++ep_.Server().ConnCount();
  return {};
}

int Conn::setupHttp3() {
  if (h3_) return 0;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  const H3Options& o = ep_.Server().Options();
  settings.max_field_section_size = o.max_header_bytes ? o.max_header_bytes : (1 << 20);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  const nghttp3_callbacks cb = h3Callbacks();
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this) != 0) return -1;
  int64_t ctrl = 0, enc = 0, dec = 0;
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, ctrl) != 0)
    return -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0)
    return -1;
  if (shutdown_) {
    nghttp3_conn_submit_shutdown_notice(h3_);
    nghttp3_conn_shutdown(h3_);
  }
  return 0;
}

void Conn::FillRequest(Request& req) const {
  req.proto = "HTTP/3.0";
  req.proto_major = 3;
  req.proto_minor = 0;
  req.remote_addr = remote_text_;
  req.local_addr = local_text_;
  req.tls = tls_state_;
}

void Conn::OnPacket(const uint8_t* data, size_t len, const sockaddr_storage& local, socklen_t local_len,
                    const sockaddr_storage& remote, socklen_t remote_len) {
  if (dropped_ || !conn_) return;
  if (closing_) return;  // closing or draining: the peer learns from our close or its own
  ngtcp2_path path{{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local)), local_len},
                   {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote)), remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, nowTs());
  if (wants_cert_) return;  // the endpoint starts over once the certificate is known
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        closing_ = true;
        armTimer();
        return;
      case NGTCP2_ERR_DROP_CONN:
        Drop();
        return;
      case NGTCP2_ERR_CRYPTO:
      default:
        closeWithError(rv);
        return;
    }
  }
  ScheduleSend();
}

void Conn::ScheduleSend() {
  if (send_scheduled_ || dropped_) return;
  send_scheduled_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->send_scheduled_ = false;
    self->sendPackets();
  });
}

void Conn::sendPackets() {
  if (dropped_ || closing_ || !conn_) return;
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = nowTs();
  for (int packets = 0; packets < 64; ++packets) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        h3_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt));
        closeApp(h3_error_);
        return;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, stream_id,
                                  reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
            closeApp(NGHTTP3_H3_INTERNAL_ERROR);
            return;
          }
          continue;
        default:
          closeWithError(static_cast<int>(nwrite));
          return;
      }
    }
    if (ndatalen >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
      closeApp(NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    if (nwrite == 0) break;
    ep_.Send(ps.path, buf, static_cast<size_t>(nwrite));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

void Conn::armTimer() {
  if (dropped_ || !conn_) return;
  ngtcp2_tstamp expiry;
  if (closing_) {
    expiry = nowTs() + 3 * ngtcp2_conn_get_pto(conn_);
  } else {
    expiry = ngtcp2_conn_get_expiry(conn_);
  }
  const ngtcp2_tstamp now = nowTs();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

void Conn::onTimer() {
  if (dropped_ || !conn_) return;
  if (closing_) {
    Drop();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
  if (rv != 0) {
    // Idle or handshake timeout: nothing more is said.
    Drop();
    return;
  }
  sendPackets();
}

void Conn::closeWithError(int liberr) {
  if (h3_error_) {
    closeApp(h3_error_);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_) ||
      liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT || liberr == NGTCP2_ERR_IDLE_CLOSE) {
    Drop();
    return;
  }
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, nowTs());
  if (n > 0) ep_.Send(ps.path, buf, static_cast<size_t>(n));
  enterClosing({});
}

void Conn::closeApp(uint64_t code) {
  if (!conn_ || closing_ || dropped_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, nowTs());
  if (n > 0) ep_.Send(ps.path, buf, static_cast<size_t>(n));
  enterClosing({});
}

void Conn::enterClosing(std::string) {
  closing_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->CancelCtx();
    s->read_wait.Wake();
    s->write_wait.Wake();
  }
  armTimer();
}

void Conn::Drop() {
  if (dropped_) return;
  dropped_ = true;
  timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->CancelCtx();
    s->read_wait.Wake();
    s->write_wait.Wake();
  }
  ep_.Remove(this);
}

void Conn::release() {
  if (ctx_made_) cancel_();
  if (h3_) {
    nghttp3_conn_del(h3_);
    h3_ = nullptr;
  }
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    --ep_.Server().ConnCount();
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  if (cred_) {
    gnutls_certificate_free_credentials(cred_);
    cred_ = nullptr;
  }
}

void Conn::ResetStream(Stream& s, uint64_t code) {
  if (s.closed || !conn_ || dropped_) return;
  s.closed = true;
  s.CancelCtx();
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  s.read_wait.Wake();
  s.write_wait.Wake();
  ScheduleSend();
}

void Conn::runHandler(std::shared_ptr<Stream> s) {
  ++handlers_;
  const ServerOptions& so = ep_.Server().HTTP().Options();
  const auto now = async::Clock::now();
  if (so.read_timeout.Nanoseconds() > 0) s->read_fatal = now + so.read_timeout.ToChrono();
  if (so.write_timeout.Nanoseconds() > 0) s->write_fatal = now + so.write_timeout.ToChrono();
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<Conn> c, std::shared_ptr<Stream> st) -> async::Task<void> {
    st->req.SetCtxSource(st.get());
    Error err = co_await c->ep_.Server().HTTP().CallHandler(st->writer, st->req);
    st->handler_done = true;
    st->req.SetContext(async::Ctx());
    st->CancelCtx();
    const std::size_t unread = st->in.size() - st->in_off;
    std::string().swap(st->in);
    st->in_off = 0;
    if (unread) st->Consumed(unread);
    if (err || st->writer.Aborted()) {
      c->ResetStream(*st, NGHTTP3_H3_INTERNAL_ERROR);
    } else {
      st->writer.Finish();
    }
    c->handlerEnded();
  };
  auto st = s;
  asio::co_spawn(ex_, task(self, std::move(s)), [self, st](std::exception_ptr e) {
    if (e) {
      self->ep_.Server().HTTP().Options().logger.Error("http3: stream ended by exception");
      self->ResetStream(*st, NGHTTP3_H3_INTERNAL_ERROR);
      self->handlerEnded();
    }
  });
}

void Conn::handlerEnded() {
  --handlers_;
  maybeFinishShutdown();
}

void Conn::maybeFinishShutdown() {
  if (shutdown_ && handlers_ == 0 && !closing_ && !dropped_) {
    bool open = false;
    for (auto& [id, s] : streams_)
      if (!s->closed) open = true;
    if (!open) {
      // Let the last responses reach the wire before the close.
      sendPackets();
      closeApp(NGHTTP3_H3_NO_ERROR);
    }
  }
}

void Conn::StartShutdown() {
  if (shutdown_) return;
  shutdown_ = true;
  if (h3_) {
    nghttp3_conn_submit_shutdown_notice(h3_);
    nghttp3_conn_shutdown(h3_);
    ScheduleSend();
  }
  if (!h3_ || handlers_ == 0) {
    // The GOAWAY goes out first.
    asio::post(ex_, [self = shared_from_this()] {
      self->sendPackets();
      if (!self->h3_) {
        self->closeApp(NGHTTP3_H3_NO_ERROR);
      } else {
        self->maybeFinishShutdown();
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Stream, Body, Writer

async::Ctx Stream::MakeRequestCtx() {
  auto [ctx, cancel] = async::WithCancel(conn.ConnCtx());
  ctx_cancel = std::move(cancel);
  ctx_made = true;
  if (closed) ctx_cancel();
  return ctx;
}

void Stream::Consumed(std::size_t n) {
  if (closed || !conn.Q() || conn.dropped_) return;
  ngtcp2_conn_extend_max_stream_offset(conn.Q(), id, n);
  ngtcp2_conn_extend_max_offset(conn.Q(), n);
  conn.ScheduleSend();
}

void Stream::QueueOut(std::span<const char> data) {
  if (!out.empty() && handed < out.size() && out.back().size() < kWriteBufferSize) {
    out.back().append(data.data(), data.size());
  } else {
    out.emplace_back(data.data(), data.size());
  }
  out_bytes += data.size();
}

void Stream::Kick() {
  if (closed || !conn.H3()) return;
  if (deferred) {
    deferred = false;
    nghttp3_conn_resume_stream(conn.H3(), id);
  }
  conn.ScheduleSend();
}

async::Task<Result<std::size_t>> Body::Read(std::span<char> buf) {
  Stream& s = s_;
  if (s.body_closed || s.handler_done) co_return ErrBodyReadAfterClose();
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (s.in.size() > s.in_off) {
      const std::size_t n = TakeQueued(s.in, s.in_off, buf);
      s.Consumed(n);
      co_return n;
    }
    if (s.in_done) co_return ErrEOF();
    if (s.closed) co_return errStreamClosed();
    if (async::Clock::now() >= s.read_fatal) co_return ErrIOTimeout();
    co_await s.read_wait.Until(s.conn.Executor(), s.read_fatal);
    if (s.body_closed || s.handler_done) co_return ErrBodyReadAfterClose();
  }
}

Error Body::Close() {
  Stream& s = s_;
  if (s.body_closed) return {};
  s.body_closed = true;
  const std::size_t unread = s.in.size() - s.in_off;
  std::string().swap(s.in);
  s.in_off = 0;
  if (unread) s.Consumed(unread);
  return {};
}

bool Writer::HasTrailers() const {
  for (const lib::http::Header::Field& f : header_.Fields())
    if (f.name == "Trailer" || (f.name.size() > kTrailerPrefix.size() && f.name.starts_with(kTrailerPrefix)))
      return true;
  return false;
}

async::Task<Error> Writer::WriteHeader(int code) {
  if (code < 100 || code > 999) co_return InvalidStatusError(code);
  if (wrote_header_) co_return Error();
  if (code >= 200) {
    status_ = code;
    wrote_header_ = true;
    co_return Error();
  }
  if (code == kStatusSwitchingProtocols) co_return Error("http3: status 101 is not allowed");
  if (s_.closed || !s_.conn.H3()) co_return errStreamClosed();
  std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(code)}};
  AppendFields(header_, fields, false);
  std::vector<nghttp3_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(makeNv(k, v));
  if (int rv = nghttp3_conn_submit_info(s_.conn.H3(), s_.id, nva.data(), nva.size()); rv != 0)
    co_return Errorf("http3: %s", nghttp3_strerror(rv));
  s_.conn.ScheduleSend();
  co_return Error();
}

Error Writer::commit(bool final) {
  committed_ = true;
  if (s_.closed || !s_.conn.H3()) return errStreamClosed();
  if (written_ == 0 || declared_len_ < 0) {
    int64_t v = -1;
    std::string_view cl = header_.Get("Content-Length");
    declared_len_ = !cl.empty() && ParseDecimal(cl, v) ? v : -1;
  }
  const bool body = StatusAllowsBody(status_);
  std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(status_)}};
  AppendFields(header_, fields, true);
  if (!header_.Has("Date")) {
    std::string date;
    AppendDateLine(date);  // "Date: ...\r\n"
    fields.emplace_back("date", date.substr(6, date.size() - 8));
  }
  if (body && !header_.Has("Content-Type") && written_ > 0 && !s_.out.empty()) {
    const std::string& first = s_.out.front();
    fields.emplace_back("content-type", std::string(DetectContentType(std::string_view(first).substr(0, kSniffLen))));
  }
  int64_t send_length = -1;
  if (body) {
    if (declared_len_ >= 0) {
      send_length = declared_len_;
    } else if (final && !HasTrailers() && (s_.req.method != "HEAD" || written_ > 0)) {
      send_length = written_;
    }
  }
  if (send_length >= 0) fields.emplace_back("content-length", std::to_string(send_length));
  std::vector<nghttp3_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(makeNv(k, v));
  const bool data = !(final && s_.out.empty() && !HasTrailers());
  nghttp3_data_reader reader{Callbacks::readData};
  const int rv = nghttp3_conn_submit_response(s_.conn.H3(), s_.id, nva.data(), nva.size(), data ? &reader : nullptr);
  if (rv != 0) return Errorf("http3: %s", nghttp3_strerror(rv));
  s_.response_submitted = true;
  s_.conn.ScheduleSend();
  return {};
}

Error Writer::admit(int64_t n, bool& send) {
  send = false;
  if (s_.closed) return errStreamClosed();
  if (!wrote_header_) {
    status_ = kStatusOK;
    wrote_header_ = true;
  }
  if (!StatusAllowsBody(status_)) return ErrBodyNotAllowed();
  if (!committed_ && written_ == 0) {
    int64_t v = -1;
    std::string_view cl = header_.Get("Content-Length");
    declared_len_ = !cl.empty() && ParseDecimal(cl, v) ? v : -1;
  }
  if (n <= 0) return {};
  if (declared_len_ >= 0 && written_ + n > declared_len_) return ErrContentLength();
  written_ += n;
  if (s_.req.method == "HEAD") return {};
  send = true;
  return {};
}

async::Task<Error> Writer::Write(std::span<const char> data) {
  bool send = false;
  if (Error err = admit(static_cast<int64_t>(data.size()), send)) co_return err;
  if (!send) co_return Error();
  // Small responses gather before the head, which then carries their length.
  if (!committed_ && s_.OutQueued() + data.size() <= kWriteBufferSize) {
    s_.QueueOut(data);
    co_return Error();
  }
  if (!committed_)
    if (Error err = commit(false)) co_return err;
  // The client's windows hold the rest back: wait while much is in flight.
  while (s_.OutQueued() >= kMaxOutQueued) {
    if (s_.closed) co_return errStreamClosed();
    if (async::Clock::now() >= s_.write_fatal) {
      s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
      co_return ErrIOTimeout();
    }
    co_await s_.write_wait.Until(s_.conn.Executor(), s_.write_fatal);
  }
  if (s_.closed) co_return errStreamClosed();
  s_.QueueOut(data);
  s_.Kick();
  co_return Error();
}

async::Task<Error> Writer::Flush() {
  if (s_.closed) co_return errStreamClosed();
  if (!wrote_header_) {
    status_ = kStatusOK;
    wrote_header_ = true;
  }
  if (!committed_)
    if (Error err = commit(false)) co_return err;
  s_.Kick();
  co_return Error();
}

void Writer::Abort() {
  aborted_ = true;
  s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
}

void Writer::Finish() {
  if (aborted_ || s_.closed) return;
  if (!wrote_header_) {
    status_ = kStatusOK;
    wrote_header_ = true;
  }
  if (declared_len_ >= 0 && written_ < declared_len_ && StatusAllowsBody(status_) && s_.req.method != "HEAD") {
    // Short of its declared length: the client must not take it as complete.
    s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  if (!committed_) {
    if (commit(true)) s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  s_.Kick();
}

void Writer::Refuse(int status) {
  s_.handler_done = true;
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  status_ = status;
  wrote_header_ = true;
  std::string text = Sprintf("%d %s", status, StatusText(status));
  written_ = static_cast<int64_t>(text.size());
  s_.QueueOut(text);
  if (commit(true)) s_.conn.ResetStream(s_, NGHTTP3_H3_INTERNAL_ERROR);
}

// ---------------------------------------------------------------------------
// Endpoint

void Endpoint::waitRead() {
  if (closed_) return;
  sock_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     if (ec || self->closed_) return;
                     self->readAll();
                     self->waitRead();
                   });
}

void Endpoint::readAll() {
  const int fd = sock_.native_handle();
  uint8_t buf[65536];
  // A bounded batch: other work on the loop gets its turn.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage remote{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &remote;
    msg.msg_namelen = sizeof remote;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or an error the next datagram may not have
    }
    sockaddr_storage local = local_;
    socklen_t local_len = local_len_;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && local.ss_family == AF_INET) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        reinterpret_cast<sockaddr_in*>(&local)->sin_addr = pi.ipi_addr;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO && local.ss_family == AF_INET6) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = pi.ipi6_addr;
      }
    }
    if (n == 0) continue;
    onDatagram(buf, static_cast<size_t>(n), local, local_len, remote, msg.msg_namelen);
  }
}

void Endpoint::onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& local, socklen_t local_len,
                          const sockaddr_storage& remote, socklen_t remote_len) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, local, local_len, remote, remote_len);
    return;
  }
  if (rv != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (Conn* c = cids_.Find(key)) {
    c->OnPacket(data, len, local, local_len, remote, remote_len);
    return;
  }
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (it->second.size() < kMaxPendingDatagrams && len <= kMaxPendingDatagramSize)
      it->second.push_back(Datagram{std::string(reinterpret_cast<const char*>(data), len), local, remote, local_len,
                                    remote_len});
    return;
  }
  if (shutting_down_ || conns_.size() >= server_.Options().max_conns) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto conn = std::make_shared<Conn>(*this, local, local_len, remote, remote_len);
  if (Error err = conn->Init(hd)) {
    server_.HTTP().Options().logger.Debug("http3: new connection", log::Err(err));
    cids_.RemoveConn(conn.get());
    return;
  }
  Conn* raw = conn.get();
  conns_[raw] = conn;
  raw->OnPacket(data, len, local, local_len, remote, remote_len);
  if (raw->WantsCertificate()) {
    // Nothing was sent: start over once the certificate is known.
    std::string sni = raw->WantedName();
    raw->dropped_ = true;
    cids_.RemoveConn(raw);
    conns_.erase(raw);
    if (pending_.size() >= kMaxPending || len > kMaxPendingDatagramSize) return;
    pending_[key].push_back(Datagram{std::string(reinterpret_cast<const char*>(data), len), local, remote, local_len,
                                     remote_len});
    lookUpCertificate(key, std::move(sni));
  }
}

std::shared_ptr<GnutlsCert> Endpoint::CachedCert(const std::string& sni) {
  auto it = certs_.find(sni);
  if (it == certs_.end()) return nullptr;
  if (std::chrono::steady_clock::now() >= it->second->expires) {
    certs_.erase(it);
    return nullptr;
  }
  return it->second;
}

void Endpoint::lookUpCertificate(std::string key, std::string sni) {
  tls::ClientHelloInfo hello;
  hello.server_name = sni;
  hello.alpn_protocols = {"h3"};
  hello.supported_versions = {0x0304};
  hello.cipher_suites = {0x1301, 0x1302, 0x1303};
  hello.supported_curves = {0x001d, 0x0017, 0x0018};
  hello.signature_schemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0401, 0x0501, 0x0601};
  hello.ctx = server_.HTTP().Options().base_context;
  auto task = [](std::shared_ptr<Endpoint> self, std::string key, std::string sni,
                 tls::ClientHelloInfo hello) -> async::Task<void> {
    auto got = co_await resolveCertificate(self->server_.TLS(), std::move(hello));
    std::shared_ptr<GnutlsCert> cert;
    if (got.ok() && *got) {
      auto converted = toGnutls(**got);
      if (converted.ok()) {
        cert = *converted;
        cert->source = *got;
      } else {
        self->server_.HTTP().Options().logger.Error("http3: certificate", log::Err(converted.error()));
      }
    } else if (!got.ok()) {
      self->server_.HTTP().Options().logger.Debug("http3: no certificate", log::String("server_name", sni),
                                                  log::Err(got.error()));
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
    if (self->certs_.size() >= kMaxCachedCerts) self->certs_.clear();
    self->certs_[sni] = cert;
    for (const Datagram& d : datagrams)
      self->onDatagram(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size(), d.local, d.local_len, d.remote,
                       d.remote_len);
  };
  asio::co_spawn(ex_, task(shared_from_this(), std::move(key), std::move(sni), std::move(hello)), asio::detached);
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& local,
                                      socklen_t local_len, const sockaddr_storage& remote, socklen_t remote_len) {
  uint8_t buf[kMaxUdpPayload];
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  randomBytes(&unused, 1);
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                              vc.dcidlen, versions, 1);
  if (n <= 0) return;
  ngtcp2_path path{{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local)), local_len},
                   {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote)), remote_len},
                   nullptr};
  Send(path, buf, static_cast<size_t>(n));
}

void Endpoint::Send(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = path.remote.addr;
  msg.msg_namelen = path.remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  // Answer from the address the client wrote to (the socket may be bound
  // to every address).
  if (path.local.addr && path.local.addr->sa_family == AF_INET && local_.ss_family == AF_INET) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
  } else if (path.local.addr && path.local.addr->sa_family == AF_INET6 && local_.ss_family == AF_INET6) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer loses the packet; loss recovery sends it again.
    return;
  }
}

void Endpoint::Remove(Conn* c) {
  cids_.RemoveConn(c);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  std::shared_ptr<Conn> keep = std::move(it->second);
  conns_.erase(it);
  // Destroyed once the callbacks on the stack have returned.
  asio::post(ex_, [keep = std::move(keep)] { keep->release(); });
}

void Endpoint::StartShutdown() {
  asio::post(ex_, [self = shared_from_this()] {
    self->shutting_down_ = true;
    self->pending_.clear();
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [p, c] : self->conns_) all.push_back(c);
    for (auto& c : all) c->StartShutdown();
  });
}

void Endpoint::Close() {
  asio::post(ex_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->shutting_down_ = true;
    self->pending_.clear();
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [p, c] : self->conns_) all.push_back(c);
    for (auto& c : all) c->closeApp(NGHTTP3_H3_NO_ERROR);
    for (auto& c : all) c->Drop();
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// H3Server

H3Server::H3Server(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls, H3Options options)
    : http_(std::move(http)), tls_(std::move(tls)), opts_(options) {}

H3Server::~H3Server() = default;

std::shared_ptr<H3Server> H3Server::New(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls,
                                        H3Options options) {
  return std::shared_ptr<H3Server>(new H3Server(std::move(http), std::move(tls), options));
}

Result<int> H3Server::Listen(const asio::any_io_executor& ex, std::string_view host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (!h.empty() && inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1)
      return Errorf("http3: invalid address %q", h);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) {
      // A host name: its first address, as the TCP side binds it.
      addrinfo hints{};
      hints.ai_socktype = SOCK_DGRAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* res = nullptr;
      if (int rv = ::getaddrinfo(h.c_str(), nullptr, &hints, &res); rv != 0 || !res)
        return Errorf("http3: resolving %q: %s", h, gai_strerror(rv));
      std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
      len = static_cast<socklen_t>(res->ai_addrlen);
      ::freeaddrinfo(res);
      if (ss.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
      } else {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
      }
    }
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && h.empty() && errno == EAFNOSUPPORT) {
    // Every address without IPv6: the IPv4 ones.
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return SysErrorFromErrno("socket");
  const int on = 1, off = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = SysErrorFromErrno("bind");
    ::close(fd);
    return Errorf("http3: listen udp %s:%d: %v", std::string(host), port, err);
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int bound = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  auto ep = std::make_shared<detail::Endpoint>(*this, ex, fd, ss, len, shared_from_this());
  ep->Start();
  std::lock_guard lock(mu_);
  endpoints_.push_back(ep);
  if (std::find(ports_.begin(), ports_.end(), bound) == ports_.end()) ports_.push_back(bound);
  alt_svc_ = AltSvcValue(ports_);
  return bound;
}

std::string H3Server::AltSvc() const {
  std::lock_guard lock(mu_);
  return alt_svc_;
}

async::Task<Error> H3Server::Shutdown(async::Ctx ctx) {
  std::vector<std::shared_ptr<detail::Endpoint>> eps;
  {
    std::lock_guard lock(mu_);
    eps = endpoints_;
  }
  for (auto& ep : eps) ep->StartShutdown();
  Error result;
  while (conns_.load() > 0) {
    if (ctx.Err()) {
      result = ctx.Err();
      break;
    }
    (void)co_await async::Sleep(ctx, std::chrono::milliseconds(20));
  }
  Close();
  co_return result;
}

void H3Server::Close() {
  std::vector<std::shared_ptr<detail::Endpoint>> eps;
  {
    std::lock_guard lock(mu_);
    eps.swap(endpoints_);
    ports_.clear();
    alt_svc_.clear();
  }
  for (auto& ep : eps) ep->Close();
}

}  // namespace ferni::lib::http::h3
