// The pieces of the HTTP/3 server shared by its files (internal): the
// endpoint (datagram I/O and connection-ID routing), the QUIC connection, the
// HTTP/3 streams with their response writer, and TLS on GnuTLS.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <nghttp3/nghttp3.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "lib/async/asio.h"
#include "lib/http/buffers.h"
#include "lib/http/body_admission.h"
#include "lib/http/h2/h2_wait.h"
#include "lib/http/h3/h3_errors.h"
#include "lib/http/h3/h3_fields.h"
#include "lib/http/h3/quic_io.h"
#include "lib/http/h3/quic_session.h"
#include "lib/http/h3/quic_tls.h"
#include "lib/http/h3/h3_server.h"
#include "lib/http/response_writer.h"
#include "lib/tls/server_config.h"
#include "lib/tls/tls_conn.h"
#include "lib/time/token_bucket.h"

namespace ferni::lib::http::h3::detail {

namespace asio = boost::asio;
using http::detail::H2Wait;
using http::detail::kNoDeadline;
using http::detail::TimePoint;

inline constexpr std::size_t kScidLen = 18;
inline constexpr std::size_t kStreamWindow = 256 * 1024;
inline constexpr std::size_t kConnWindow = 1024 * 1024;
// Response bytes a stream keeps queued or unacknowledged before its writer waits.
inline constexpr std::size_t kMaxOutQueued = 1024 * 1024;
// Certificate lookups remembered per server name, and for how long.
inline constexpr std::size_t kMaxCachedCerts = 256;
inline constexpr auto kCertTTL = std::chrono::seconds(30);
// First datagrams of handshakes that wait for a certificate lookup.
inline constexpr std::size_t kMaxPending = 256;
inline constexpr std::size_t kMaxPendingDatagrams = 8;
inline constexpr std::size_t kMaxPendingDatagramSize = 4096;
// ClientHellos with early data remembered against replay.
inline constexpr std::size_t kMaxEarlySeen = 100000;

const Error& errStreamClosed();

// A certificate as the server uses it: what it came from, the
// configuration that picked it (what it asks of client certificates), and
// how long the lookup stays cached.
struct GnutlsCert : GnutlsCredential {
  std::shared_ptr<const tls::CertifiedKey> source;
  std::shared_ptr<const tls::ServerConfig> selected;
  std::chrono::steady_clock::time_point expires;
};

class Conn;
class Stream;
struct QuicCallbacks;
struct H3Callbacks;

// GnuTLS's side of a connection.
struct TlsCallbacks {
  static int handshakeCompleted(ngtcp2_conn*, void* ud);
  static int verifyClient(gnutls_session_t session);
  static int clientHelloDone(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                             const gnutls_datum_t* msg);
  static int retrieveCert(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                          gnutls_pcert_st** pcert, unsigned int* pcert_length, gnutls_privkey_t* key);
};

// ---------------------------------------------------------------------------
// Endpoint: one UDP socket, its connections and their routing.

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // fd: a bound UDP socket, owned from now on.
  Endpoint(asio::any_io_executor ex, int fd, sockaddr_storage local, socklen_t local_len, QuicEndpointOptions opts);

  void Start() {
    asio::post(ex_, [self = shared_from_this()] { self->waitRead(); });
  }
  // The servers that take turns on this endpoint: new connections go to the
  // active one, the first attached until it is detached.
  std::size_t Attach(std::shared_ptr<H3Server> srv);
  void Detach(const H3Server* srv);
  // GOAWAY to the connections of srv.
  void StartShutdown(const H3Server* srv);
  // Ends the connections of srv at once.
  void CloseConnsOf(const H3Server* srv);
  void Close();
  int Port() const;
  std::shared_ptr<H3Server> ActiveServer() const;
  uint64_t RetriesSent() const { return retries_sent_.load(std::memory_order_relaxed); }

  // For connections.
  const asio::any_io_executor& Executor() const { return ex_; }
  bool AddCid(std::string_view cid, Conn* c) { return cids_.Add(cid, c); }
  void RemoveCid(std::string_view cid) { cids_.Remove(cid); }
  void Send(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment = 0);
  // Drops c (on this loop, after the current callbacks).
  void Remove(Conn* c);
  // The cached GnuTLS certificate of srv for a server name (or the local
  // address of a client that named none), or null.
  std::shared_ptr<GnutlsCert> CachedCert(const H3Server* srv, const std::string& name);
  bool AllowEarlyData() const { return opts_.allow_0rtt; }
  const gnutls_datum_t& TicketKey() const { return ticket_key_; }
  gnutls_anti_replay_t AntiReplay() const { return anti_replay_; }
  ~Endpoint();

 private:
  static int rememberEarlyData(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t* data);
  void waitRead();
  void readAll();
  void onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& local, socklen_t local_len,
                  const sockaddr_storage& remote, socklen_t remote_len);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& local, socklen_t local_len,
                              const sockaddr_storage& remote, socklen_t remote_len);
  void sendRetry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& local, socklen_t local_len,
                 const sockaddr_storage& remote, socklen_t remote_len);
  void lookUpCertificate(std::shared_ptr<H3Server> srv, std::string key, std::string sni, const sockaddr_storage& local,
                         const sockaddr_storage& remote);

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor sock_;
  sockaddr_storage local_;
  socklen_t local_len_;
  QuicEndpointOptions opts_;
  mutable std::mutex servers_mu_;
  std::vector<std::shared_ptr<H3Server>> servers_;
  std::shared_ptr<H3Server> active_;
  // Beyond this many new handshakes (a burst, then per second) clients
  // prove their address with a Retry first.
  TokenBucket retry_budget_;
  uint8_t token_secret_[32];
  std::atomic<uint64_t> retries_sent_{0};
  // Session tickets: one key for the endpoint's life, so tickets survive reloads.
  gnutls_datum_t ticket_key_{};
  gnutls_anti_replay_t anti_replay_ = nullptr;
  // ClientHellos whose early data was taken, until their window ends.
  std::unordered_map<std::string, time_t> early_seen_;
  CidTable<Conn> cids_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  struct Datagram {
    std::string data;
    sockaddr_storage local, remote;
    socklen_t local_len, remote_len;
  };
  std::unordered_map<std::string, std::vector<Datagram>> pending_;
  // Certificates of certs_server_ (a switch of the active server empties it).
  const H3Server* certs_server_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<GnutlsCert>> certs_;
  bool closed_ = false;
  friend class Conn;
  friend struct TlsCallbacks;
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

class Writer final : public ResponseWriter,
                     public Unwrapper,
                     public Flusher,
                     public ReadDeadlineSetter,
                     public WriteDeadlineSetter,
                     public FullDuplexEnabler,
                     public Aborter {
 public:
  explicit Writer(Stream& s) : s_(s) {}
  lib::http::Header& Header() override { return header_; }
  async::Task<Error> WriteHeader(int status_code) override;
  async::Task<Error> Write(std::span<const char> data) override;
  ResponseWriter* Unwrap() override { return nullptr; }
  async::Task<Error> Flush() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  // Request and response streams are independent already.
  Error EnableFullDuplex() override { return {}; }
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
  BodyAdmission body_;
  bool committed_ = false;
  bool aborted_ = false;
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
  // The code the client reset the stream or asked us to stop with.
  bool peer_ended = false;
  uint64_t peer_code = 0;
  void PeerEnded(uint64_t code) {
    if (peer_ended) return;
    peer_ended = true;
    peer_code = code;
  }
  // What reads and writes report once the stream is gone.
  Error ClosedError() const { return peer_ended ? H3StreamError(id, peer_code, true) : errStreamClosed(); }

  // The server's read and write timeouts, from the end of the head.
  TimePoint read_fatal = kNoDeadline, write_fatal = kNoDeadline;
  // Set by the handler (idle deadlines); the earlier of the two applies.
  TimePoint read_deadline = kNoDeadline, write_deadline = kNoDeadline;
  H2Wait read_wait, write_wait;
  async::CancelFunc ctx_cancel;
  bool ctx_made = false;
};

// ---------------------------------------------------------------------------
// Conn: one QUIC connection with its HTTP/3 session.

class Conn : public QuicSession, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Endpoint& ep, std::shared_ptr<H3Server> server, const sockaddr_storage& local, socklen_t local_len,
       const sockaddr_storage& remote, socklen_t remote_len)
      : ep_(ep), ep_keep_(ep.shared_from_this()), server_(std::move(server)), ex_(ep.Executor()), timer_(ex_),
        local_(local), remote_(remote), local_len_(local_len), remote_len_(remote_len) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  ~Conn() { release(); }

  // odcid: the client's first DCID when it came back after a Retry.
  Error Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
  // The server whose configuration and handlers this connection uses.
  H3Server& Server() const { return *server_; }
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
  // The client's certificates as presented, and the chains verification built.
  std::vector<crypto::Certificate> peer_certs_;
  std::vector<std::vector<crypto::Certificate>> verified_chains_;
  std::string wanted_sni_;
  bool wants_cert_ = false;
  // Some handshake data came through: the first datagram was a real Initial.
  bool got_crypto_ = false;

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
  std::shared_ptr<H3Server> server_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  sockaddr_storage local_, remote_;
  socklen_t local_len_, remote_len_;
  ngtcp2_crypto_conn_ref ref_{};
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
  bool closing_ = false;  // closing or draining: nothing more goes out but the close
  bool dropped_ = false;
  bool shutdown_ = false;
  friend class Endpoint;
  friend class Stream;
  friend class Writer;
  friend class Body;
  friend struct QuicCallbacks;
  friend struct H3Callbacks;
  friend struct TlsCallbacks;
};

}  // namespace ferni::lib::http::h3::detail
