// The HTTP/3 client's QUIC connection: its socket, packets in and out, its
// one timer, the handshake (with early data when resuming), and its end.
#include "lib/http/client/h3_client_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "lib/http/client/h3_client_internal.h"
#include "lib/http/h3/quic_io.h"
#include "lib/http/h3/quic_tls.h"

namespace ferni::lib::http {

namespace asio = boost::asio;
using h3::NowTs;
using h3::RandomBytes;

namespace {
// Used for both IDs chosen in Init(); QUIC version 1 allows at most 20 bytes.
constexpr std::size_t kCidLen = 18;
// Response bytes a server may send ahead of the caller's reads: per stream
// at first, as far as flow control may grow it, and per connection.
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kMaxStreamWindow = 4 << 20;
// Four streams that each fill their first 1 MiB window use up the connection's first 4 MiB. The
// maximums keep the same ratio, 4 MiB to 16 MiB.
constexpr uint64_t kConnWindow = 4 << 20;
constexpr uint64_t kMaxConnWindow = 16 << 20;
constexpr auto kDefaultIdle = std::chrono::seconds(30);
constexpr auto kDefaultHandshake = std::chrono::seconds(10);
// Streams at once, whatever the server allows.
constexpr int kMaxStreams = 1000;
}  // namespace

namespace detail {

// Entry points that ngtcp2 calls from inside its own functions, such as ngtcp2_conn_read_pkt() in
// onReadable(). They must not delete conn_, and a nonzero return makes the surrounding ngtcp2 call
// fail, which then closes the connection.
struct H3ClientCallbacks {
  // Init() registers the pointer as a QuicSession*, so it has to be cast back to exactly that type
  // before the downcast. Going straight from void* to H3ClientConn* would give a wrong address if
  // that base does not sit at offset zero.
  static H3ClientConn& C(void* ud) { return static_cast<H3ClientConn&>(*static_cast<h3::QuicSession*>(ud)); }

  static int getNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    RandomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // A stream that has already ended or failed keeps its outcome. H3_REQUEST_REJECTED means the
  // server did not process the request, so that error alone is marked retryable; other codes fail
  // the stream for good.
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    H3ClientConn& c = C(ud);
    if (H3ClientStream* s = c.Stream(id); s && !s->end && !s->err) {
      const bool unprocessed = code == NGHTTP3_H3_REQUEST_REJECTED;
      Error err = H3StreamError(id, code, true);
      s->err = unprocessed ? RetryableConnError(std::move(err)) : std::move(err);
      s->wakeAll();
    }
    // The stream's code first; nghttp3 reads no more of it.
    if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // Posted rather than run here, because a new request started from the notice would re-enter
  // ngtcp2 in the middle of a call. The check is made when the posted task runs, as the new stream
  // credit may be spent or the connection closed by then.
  static int extendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
    H3ClientConn& c = C(ud);
    asio::post(c.ex_, [weak = c.weak_from_this()] {
      if (auto self = weak.lock(); self && self->CanTakeRequest()) self->NotifyAvailable();
    });
    return 0;
  }

  static int recvRxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
    // The server's Finished is in: answers may come before the handshake
    // is confirmed, and carry its outcome.
    H3ClientConn& c = C(ud);
    c.fillTlsState();
    // Does nothing when Init() has already set up HTTP/3 for early data and it is still in place.
    return c.setupHttp3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    C(ud).onHandshakeDone();
    return 0;
  }

  static int earlyDataRejected(ngtcp2_conn*, void* ud) {
    C(ud).onEarlyDataRejected();
    return 0;
  }
};

// Nothing here can fail; the fallible work is left to Init(). The get_conn lambda reads conn_ at
// the time of the call, so ref_ can be filled in before conn_ exists. It keeps a raw this, so the
// object must not move.
H3ClientConn::H3ClientConn(asio::any_io_executor ex, H3DialOptions opts)
    : ex_(std::move(ex)), opts_(std::move(opts)), sock_(ex_), timer_(ex_) {
  server_name_ = opts_.server_name.empty() ? opts_.context->Settings().server_name : opts_.server_name;
  ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<H3ClientConn*>(r->user_data)->conn_; };
  ref_.user_data = this;
}

// The order follows who points at whom: conn_ has session_ as its TLS handle, and session_ uses
// cred_. Each check is needed because Init() can fail with only some of them made.
H3ClientConn::~H3ClientConn() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Builds the socket, TLS session and QUIC connection but sends nothing; the first packet leaves in
// Connect(). After an error the object is only partly built, and DialH3() closes it.
Error H3ClientConn::Init() {
  const int family = opts_.remote.ss_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("making udp socket for HTTP/3 transport: %v", SysErrorFromErrno("socket"));
  // From here sock_ owns the descriptor, so the error returns below need no close.
  sock_.assign(fd);
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
  // are filtered out and ICMP errors show up in recv(), and it makes the kernel choose the local
  // address that getsockname() reads next.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&opts_.remote), opts_.remote_len) != 0)
    return Errorf("dial udp %s: %v", h3::AddrText(opts_.remote), SysErrorFromErrno("connect"));
  local_len_ = sizeof local_;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0)
    return Errorf("dial udp %s: %v", h3::AddrText(opts_.remote), SysErrorFromErrno("getsockname"));
  // Name and address together: a ticket got from one address of a server is not offered to another
  // address of the same name.
  ticket_key_ = server_name_ + "|" + h3::AddrText(opts_.remote);
  if (Error err = setupTLS()) return err;

  ngtcp2_cid dcid, scid;
  // The client has to address its first packets before it knows any ID of the server's, so it
  // makes up a random destination ID.
  dcid.datalen = kCidLen;
  RandomBytes(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  RandomBytes(scid.data, kCidLen);

  // Zero and negative durations both select the default, here and for the idle timeout.
  const auto hs = opts_.handshake_timeout > async::Clock::duration::zero() ? opts_.handshake_timeout
                                                                             : async::Clock::duration(kDefaultHandshake);
  const auto idle = opts_.idle_timeout > async::Clock::duration::zero() ? opts_.idle_timeout
                                                                          : async::Clock::duration(kDefaultIdle);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  h3::QuicSettings(
      h3::QuicLimits{.stream_window = kStreamWindow,
                     .max_stream_window = kMaxStreamWindow,
                     .conn_window = kConnWindow,
                     .max_conn_window = kMaxConnWindow,
                     .max_streams_bidi = 0,  // servers open none
                     .idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(idle).count()),
                     .handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(hs).count())},
      settings, params);

  // Zeroed first so that unset callbacks are null; the shared set goes in before the client's own
  // entries.
  ngtcp2_callbacks cb{};
  h3::SetSharedCallbacks(cb);
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.get_new_connection_id = H3ClientCallbacks::getNewCid;
  cb.stream_reset = H3ClientCallbacks::streamReset;
  cb.extend_max_local_streams_bidi = H3ClientCallbacks::extendMaxLocalStreams;
  cb.recv_rx_key = H3ClientCallbacks::recvRxKey;
  cb.handshake_completed = H3ClientCallbacks::handshakeCompleted;
  cb.early_data_rejected = H3ClientCallbacks::earlyDataRejected;

  const ngtcp2_path path = h3::MakePath(local_, local_len_, opts_.remote, opts_.remote_len);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, static_cast<h3::QuicSession*>(this));
      rv != 0)
    return Errorf("http3: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  // Resumption, and early data within the limits the server gave last time.
  if (std::shared_ptr<const H3ClientContext::Ticket> t = opts_.context->FindTicket(ticket_key_)) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(t->session.data())),
                     static_cast<unsigned>(t->session.size())};
    // The order of the two conditions matters: the session data is set even when early_data is
    // off, so the connection can still resume, just without sending early. Data that GnuTLS
    // refuses is no error; the connection goes on with a full handshake.
    if (gnutls_session_set_data(session_, d.data, d.size) == 0 && opts_.early_data) {
      ngtcp2_transport_params early;
      ngtcp2_transport_params_default(&early);
      // The server's new parameters are not known yet, so the remembered ones bound what early
      // requests may open and send.
      early.initial_max_streams_bidi = t->max_streams_bidi;
      early.initial_max_streams_uni = t->max_streams_uni;
      early.initial_max_stream_data_bidi_local = t->max_stream_data_bidi_local;
      early.initial_max_stream_data_bidi_remote = t->max_stream_data_bidi_remote;
      early.initial_max_stream_data_uni = t->max_stream_data_uni;
      early.initial_max_data = t->max_data;
      early.active_connection_id_limit = t->active_cid_limit;
      ngtcp2_conn_set_early_remote_transport_params(conn_, &early);
      // Early requests need HTTP/3 framing before the handshake has produced anything, so it is
      // set up here rather than in recvRxKey().
      if (setupHttp3() != 0) return Error("http3: setting up early data");
      early_ = true;
    }
  }
  return {};
}

// Can be called repeatedly: an existing h3_ is kept. Returns nonzero on failure, which Init()
// turns into an error and recvRxKey() into a callback failure.
int H3ClientConn::setupHttp3() {
  if (h3_) return 0;
  const nghttp3_settings settings = h3::Http3Settings(opts_.max_response_header_bytes);
  const nghttp3_callbacks cb = H3ClientStreamCallbacks();
  if (nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this) != 0) return -1;
  return h3::BindHttp3Streams(*this);
}

// Reached from recvRxKey() and from onHandshakeDone(); the first call builds the state and later
// ones leave it alone, so responses can share the pointer.
void H3ClientConn::fillTlsState() {
  if (tls_state_) return;
  auto st = std::make_shared<tls::ConnectionState>();
  h3::FillTlsState(session_, *st);
  st->server_name = server_name_;
  st->peer_certificates = peer_certs_;
  st->verified_chains = verified_chains_;
  tls_state_ = std::move(st);
}

// The flag is set before the wakes, since awaitHandshake() tests it again on waking. The streams
// are woken too, because requests unfit for early data wait for this moment.
void H3ClientConn::onHandshakeDone() {
  handshake_done_ = true;
  fillTlsState();
  handshake_wait_.Wake();
  for (auto& [id, s] : streams_) s->out_wait.Wake();
}

void H3ClientConn::onEarlyDataRejected() {
  // The streams sent early are gone on both sides: they fail so that the
  // transport sends them again, and HTTP/3 starts over.
  auto streams = std::move(streams_);
  // A moved-from container has unspecified contents, so it is emptied explicitly.
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    // An error the stream already has is kept, so an earlier cause is not replaced by this one.
    if (!s->err) s->err = RetryableConnError(Error("http3: early data rejected"));
    s->wakeAll();
  }
  // setupHttp3() returns at once while h3_ is set, so only clearing the pointer lets it build a
  // fresh session.
  if (h3_) {
    nghttp3_conn_del(h3_);
    h3_ = nullptr;
  }
  early_ = false;
}

// The first sendPackets() sends the opening handshake packet and arms the timer; waitRead() then
// listens for the reply. With early data it returns while the handshake is still running, so a
// later handshake failure reaches the requests through lost() instead of this result.
async::Task<Error> H3ClientConn::Connect(async::Ctx ctx) {
  auto self = shared_from_this();
  sendPackets();
  waitRead();
  if (early_) co_return Error();
  co_return co_await awaitHandshake(ctx);
}

async::Task<Error> H3ClientConn::awaitHandshake(const async::Ctx& ctx) {
  // When ctx ends, the wake is posted to ex_ so that it runs on the connection's own executor. The
  // weak pointer keeps a pending watch from prolonging the connection's life.
  async::AfterFuncHandle watch = async::AfterFunc(ctx, [weak = weak_from_this(), ex = ex_] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->handshake_wait_.Wake();
    });
  });
  // A wake only says that something changed, so every condition is tested again. A finished
  // handshake is looked at first and therefore wins over a ctx that ended in the meantime.
  for (;;) {
    if (handshake_done_) break;
    if (closed_) {
      watch.Stop();
      co_return lost_;
    }
    if (Error err = ctx.Err()) {
      watch.Stop();
      co_return Errorf("http3: handshake: %w", err);
    }
    // No deadline is needed here: ngtcp2 keeps the handshake timeout, and onTimer() ends the wait
    // through lost().
    co_await handshake_wait_.Until(ex_, kNoDeadline);
  }
  watch.Stop();
  co_return Error();
}

// Both limits must leave room. With 1000 streams active the answer is no even if the server would
// allow more, and with no credit from the server it is no even at zero active.
bool H3ClientConn::CanTakeRequest() const {
  if (Closed() || !conn_) return false;
  return active_ < kMaxStreams && ngtcp2_conn_get_streams_bidi_left(conn_) > 0;
}

// Each wait fires once, so the handler starts the next. It holds a shared pointer, which keeps the
// connection alive while it listens; closing the socket in lost() ends the wait and releases that
// reference.
void H3ClientConn::waitRead() {
  if (closed_) return;
  sock_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     if (ec || self->closed_) return;
                     self->onReadable();
                     self->waitRead();
                   });
}

void H3ClientConn::onReadable() {
  uint8_t buf[65536];
  // The socket is connected: every datagram comes over the one path.
  const ngtcp2_path path = h3::MakePath(local_, local_len_, opts_.remote, opts_.remote_len);
  // At most 64 datagrams are read per turn so that other work on the loop gets its share. With 100
  // queued, 64 are handled now; the socket stays readable and the next wait picks up the other 36.
  for (int i = 0; i < 64 && !closed_; ++i) {
    ssize_t n;
    do {
      n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The server's port is closed (an ICMP error on the connected socket).
      lost(Errorf("http3: %v", SysErrorFromErrno("read udp " + h3::AddrText(opts_.remote))));
      return;
    }
    // An empty UDP datagram does not mean end of stream, so it is skipped.
    if (n == 0) continue;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<size_t>(n), NowTs());
    if (rv == 0) continue;
    // The peer has closed the connection and no packets may be sent in reply, so this goes to
    // lost() directly instead of through closeWith().
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      lost(ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && ccerr.error_code == NGHTTP3_H3_NO_ERROR
               ? Error("http3: server closed the connection")
               : Errorf("http3: server closed the connection with error code 0x%x", ccerr.error_code));
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      // A certificate verification error recorded earlier says more than the TLS alert's name, so
      // it is preferred.
      closeWith(0, rv, verify_err_ ? verify_err_
                                   : Errorf("http3: handshake failed: %s",
                                            gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(
                                                ngtcp2_conn_get_tls_alert(conn_)))));
      return;
    }
    // A recorded HTTP/3 error goes out as an application close with liberr set to 0; without one,
    // the ngtcp2 error decides the close.
    closeWith(h3_error_, h3_error_ ? 0 : rv, Errorf("http3: %s", ngtcp2_strerror(rv)));
    return;
  }
  // One send after the whole batch covers acknowledgements and whatever the packets made possible,
  // and it arms the timer again.
  sendPackets();
}

// Defers the sending, so code running inside an ngtcp2 or nghttp3 callback can ask for it without
// re-entering them. The connection may close in between; sendPackets() checks for that.
void H3ClientConn::ScheduleSend() {
  if (!closed_) SendSoon(ex_, [self = shared_from_this()] { self->sendPackets(); });
}

// Writes what ngtcp2 and nghttp3 have ready, then arms the timer, because sending changes when the
// next expiry is due. h3_ may still be null here, as during a handshake without early data.
void H3ClientConn::sendPackets() {
  if (closed_ || !conn_) return;
  const int fd = sock_.native_handle();
  const h3::WriteFailure failed =
      h3::WritePackets(conn_, h3_, [fd](const ngtcp2_path& path, const uint8_t* d, size_t n, size_t segment) {
        ngtcp2_path to = path;
        to.remote.addr = nullptr;  // the socket is connected
        to.remote.addrlen = 0;
        h3::SendDatagram(fd, to, false, d, n, segment);
      });
  if (failed) {
    if (failed.h3_error) h3_error_ = failed.h3_error;
    closeWith(failed.h3_error, failed.liberr, Errorf("http3: %s", failed.liberr ? ngtcp2_strerror(failed.liberr)
                                                                               : "sending failed"));
    return;
  }
  armTimer();
}

// Setting a new expiry cancels the previous wait, whose handler then gets an error and returns, so
// one wait is live at a time. Unlike waitRead() it holds a weak pointer.
void H3ClientConn::armTimer() {
  if (closed_ || !conn_) return;
  timer_.expires_after(h3::TimeToExpiry(conn_, false));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

// Idle and handshake timeouts end the connection silently through lost(), while other errors tell
// the peer first. On success packets must be sent, since an expiry is often a loss probe or a
// delayed acknowledgement falling due.
void H3ClientConn::onTimer() {
  if (closed_ || !conn_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, NowTs());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    lost(Error("http3: connection idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    lost(Error("http3: handshake timeout"));
    return;
  }
  if (rv != 0) {
    closeWith(0, rv, Errorf("http3: %s", ngtcp2_strerror(rv)));
    return;
  }
  sendPackets();
}

// Sends one closing packet if the QUIC state still permits it, then ends the connection. The
// packet has to go before lost(), which closes the socket. If none can be written, the connection
// still ends with the given reason.
void H3ClientConn::closeWith(uint64_t app_code, int liberr, Error why) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    uint8_t buf[h3::kMaxUdpPayload];
    ngtcp2_path_storage ps;
    if (const size_t n = h3::WriteClose(conn_, app_code, liberr, buf, sizeof buf, ps)) {
      ps.path.remote.addr = nullptr;
      ps.path.remote.addrlen = 0;
      h3::SendDatagram(sock_.native_handle(), ps.path, false, buf, n);
    }
  }
  lost(std::move(why));
}

// Every way the connection ends comes through here, and the first reason stays. closed_ is set
// before anything is cancelled or woken, so code that runs as a result sees a closed connection.
// lost_ is stored before the wake because awaitHandshake() returns it.
void H3ClientConn::lost(Error why) {
  if (closed_) return;
  closed_ = true;
  lost_ = why;
  boost::system::error_code ec;
  timer_.cancel();
  sock_.close(ec);
  FailStreams(streams_, why);
  handshake_wait_.Wake();
  markUnusable();
}

void H3ClientConn::markUnusable() { NotifyClosedLater(weak_from_this()); }

void H3ClientConn::Close() {
  // The pool hears of it before this returns.
  NotifyClosedOnce();
  if (!closed_) closeWith(NGHTTP3_H3_NO_ERROR, 0, Error("http3: connection closed by the transport"));
}

}  // namespace detail

async::Task<Result<ClientConnPtr>> DialH3(async::Ctx ctx, H3DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The connection must be owned by a shared_ptr before Connect(), which calls shared_from_this().
  auto c = std::make_shared<detail::H3ClientConn>(ex, std::move(options));
  if (Error err = c->Init()) {
    c->Close();
    co_return err;
  }
  if (Error err = co_await c->Connect(ctx)) {
    // Dropping c would not be enough: the pending read wait holds its own reference, and Close()
    // ends it by closing the socket.
    c->Close();
    co_return err;
  }
  co_return ClientConnPtr(std::move(c));
}

}  // namespace ferni::lib::http
