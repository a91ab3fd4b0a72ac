// A QUIC connection: its packets in and out, its one timer, its close, and
// the handlers of its request streams.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "lib/base/format.h"
#include "lib/http/h3/h3_internal.h"

namespace ferni::lib::http::h3::detail {

const Error& errStreamClosed() {
  static const Error err = Error::Lasting("http3: stream closed");
  return err;
}

struct QuicCallbacks {
  // Init stored ud as a QuicSession*, so it must be cast back to that type first; going straight
  // to Conn* would be wrong if the base sits at an offset.
  static Conn& C(void* ud) { return static_cast<Conn&>(*static_cast<QuicSession*>(ud)); }

  static int recvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                            size_t len, void* ud) {
    // onDatagram checks this after a connection's first packet: still false means no CRYPTO data
    // could be read, and the connection is dropped.
    C(ud).got_crypto_ = true;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  static int getNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Conn& c = C(ud);
    // Redraw until AddCid takes the id. It is in the endpoint's table before ngtcp2 announces it,
    // so packets sent to it find this connection.
    for (;;) {
      RandomBytes(cid->data, cidlen);
      cid->datalen = cidlen;
      std::string key(reinterpret_cast<char*>(cid->data), cidlen);
      if (c.ep_.AddCid(key, &c)) {
        c.cids_.push_back(std::move(key));
        break;
      }
    }
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn& c = C(ud);
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    c.ep_.RemoveCid(key);
    std::erase(c.cids_, key);
    return 0;
  }

  static int recvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
    // A server has its application write key before the handshake completes, so HTTP/3 can start
    // here without waiting for the client's last flight.
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
    return C(ud).setupHttp3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int handshakeCompleted(ngtcp2_conn* conn, void* ud) { return TlsCallbacks::handshakeCompleted(conn, &C(ud)); }

  // The client reset its request stream: the handler's next read or
  // write reports its code. (A STOP_SENDING of its shows as the code the
  // stream closes with.)
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    Conn& c = C(ud);
    if (const std::shared_ptr<Stream> s = c.stream(id)) s->PeerEnded(code);
    if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
};

ngtcp2_callbacks Conn::quicCallbacks() {
  ngtcp2_callbacks cb{};
  SetSharedCallbacks(cb);
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = QuicCallbacks::recvCryptoData;
  cb.get_new_connection_id = QuicCallbacks::getNewCid;
  cb.remove_connection_id = QuicCallbacks::removeCid;
  cb.recv_tx_key = QuicCallbacks::recvTxKey;
  cb.handshake_completed = QuicCallbacks::handshakeCompleted;
  cb.stream_reset = QuicCallbacks::streamReset;
  return cb;
}

// On an error the ids already added stay in the table; onDatagram takes them out. Nothing after
// ngtcp2_conn_server_new can fail, so a set conn_ implies a raised ConnCount, which release()
// relies on.
Error Conn::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
  if (Error err = setupTLS()) return err;
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  for (;;) {
    RandomBytes(scid.data, kScidLen);
    std::string key(reinterpret_cast<char*>(scid.data), kScidLen);
    if (ep_.AddCid(key, this)) {
      cids_.push_back(std::move(key));
      break;
    }
  }
  initial_dcid_.assign(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  // The client keeps writing to the id it chose until it has seen ours, so that one must route
  // here too.
  if (ep_.AddCid(initial_dcid_, this)) cids_.push_back(initial_dcid_);

  const H3Options& o = Server().Options();
  // Zero or less means unset and gives 30 seconds.
  const int64_t idle = o.idle_timeout.Nanoseconds() > 0 ? o.idle_timeout.Nanoseconds() : 30 * NGTCP2_SECONDS;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  QuicSettings(QuicLimits{.stream_window = kStreamWindow,
                          .max_stream_window = 4 * kStreamWindow,
                          .conn_window = kConnWindow,
                          .max_conn_window = 6 * kConnWindow,
                          .max_streams_bidi = o.max_streams,
                          .idle_timeout = static_cast<ngtcp2_duration>(idle),
                          .handshake_timeout = 10 * NGTCP2_SECONDS},
               settings, params);
  params.stateless_reset_token_present = 1;
  RandomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  if (odcid) {
    // The client came back with our Retry's token: its address is proven.
    params.original_dcid = *odcid;
    // The client compares these ids with what it saw and fails the handshake on a mismatch. If it
    // first wrote to A and our Retry named B, this Initial is addressed to B: original_dcid is A,
    // from the token, and retry_scid is B.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                   nullptr};
  const ngtcp2_callbacks cb = quicCallbacks();
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                      static_cast<QuicSession*>(this));
      rv != 0)
    return Errorf("http3: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  local_text_ = AddrText(local_);
  remote_text_ = AddrText(remote_);
  std::tie(ctx_, cancel_) = async::WithCancel(Server().HTTP().Options().base_context);
  ctx_made_ = true;
  ++Server().ConnCount();
  return {};
}

int Conn::setupHttp3() {
  if (h3_) return 0;
  const H3Options& o = Server().Options();
  const nghttp3_settings settings = Http3Settings(o.max_header_bytes ? o.max_header_bytes : (1 << 20));
  const nghttp3_callbacks cb = h3Callbacks();
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this) != 0 || BindHttp3Streams(*this) != 0) return -1;
  // StartShutdown ran while h3_ was null and could announce nothing, so it is done now.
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
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, NowTs());
  // Tested before rv, since a read stopped for want of a certificate must not close a handshake
  // that onDatagram is about to restart.
  if (wants_cert_) return;  // the endpoint starts over once the certificate is known
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        // The peer has closed and nothing may be sent while draining; the timer is left to call
        // Drop.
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
  if (!dropped_) SendSoon(ex_, [self = shared_from_this()] { self->sendPackets(); });
}

void Conn::sendPackets() {
  if (dropped_ || closing_ || !conn_) return;
  const WriteFailure failed =
      WritePackets(conn_, h3_, [this](const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment) {
        ep_.Send(path, data, len, segment);
      });
  if (failed.h3_error) {
    h3_error_ = failed.h3_error;
    closeApp(h3_error_);
    return;
  }
  if (failed.liberr) {
    closeWithError(failed.liberr);
    return;
  }
  armTimer();
}

void Conn::armTimer() {
  if (dropped_ || !conn_) return;
  // A new expiry cancels the earlier wait, whose handler returns on the error. The weak_ptr keeps
  // a pending timer from holding the connection alive.
  timer_.expires_after(TimeToExpiry(conn_, closing_));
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
  const int rv = ngtcp2_conn_handle_expiry(conn_, NowTs());
  if (rv != 0) {
    // Idle or handshake timeout: nothing more is said.
    Drop();
    return;
  }
  sendPackets();
}

// A recorded HTTP/3 error takes precedence over liberr. A connection that timed out, or is already
// closing or draining, goes without a packet; otherwise a close is sent and the closing period
// begins.
void Conn::closeWithError(int liberr) {
  if (h3_error_) {
    closeApp(h3_error_);
    return;
  }
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_) ||
      liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT || liberr == NGTCP2_ERR_IDLE_CLOSE) {
    Drop();
    return;
  }
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  if (const size_t n = WriteClose(conn_, 0, liberr, buf, sizeof buf, ps)) ep_.Send(ps.path, buf, n);
  enterClosing({});
}

void Conn::closeApp(uint64_t code) {
  if (!conn_ || closing_ || dropped_) return;
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  if (const size_t n = WriteClose(conn_, code, 0, buf, sizeof buf, ps)) ep_.Send(ps.path, buf, n);
  enterClosing({});
}

// closed is set before the wakes, so a handler resumed from a read or write finds the stream
// closed and does not wait again. The ids still route here until the timer calls Drop, and
// OnPacket ignores what arrives.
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

// dropped_ goes first: it makes a second call harmless and turns later sends and timer events into
// no-ops. Remove merely posts release(), so conn_ stays valid for ngtcp2 calls still on the stack.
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

// Users go before what they use: the QUIC connection holds the TLS session's handle, and the
// session refers to the credentials. Nulling the pointers makes a second call free nothing twice
// and lower ConnCount once.
void Conn::release() {
  if (ctx_made_) cancel_();
  if (h3_) {
    nghttp3_conn_del(h3_);
    h3_ = nullptr;
  }
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    --Server().ConnCount();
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
  const ServerOptions& so = Server().HTTP().Options();
  const auto now = async::Clock::now();
  // Both deadlines count from here; a timeout of zero or less sets none.
  if (so.read_timeout.Nanoseconds() > 0) s->read_fatal = now + so.read_timeout.ToChrono();
  if (so.write_timeout.Nanoseconds() > 0) s->write_fatal = now + so.write_timeout.ToChrono();
  auto self = shared_from_this();
  // No captures: the closure is gone when runHandler returns, while the coroutine may still run.
  // Parameters live in the coroutine frame and keep both objects alive.
  auto task = [](std::shared_ptr<Conn> c, std::shared_ptr<Stream> st) -> async::Task<void> {
    st->req.SetCtxSource(st.get());
    Error err = co_await c->Server().HTTP().CallHandler(st->writer, st->req);
    st->handler_done = true;
    st->req.SetContext(async::Ctx());
    st->CancelCtx();
    // Body bytes the handler left unread still count against flow control. With 5000 buffered and
    // in_off at 2000, 3000 go to Consumed; otherwise such requests would eat up the connection's
    // window.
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
    // An exception skips the handlerEnded() at the coroutine's end. Without this one handlers_
    // would stay above 0 and a shutdown would not finish.
    if (e) {
      self->Server().HTTP().Options().logger.Error("http3: stream ended by exception");
      self->ResetStream(*st, NGHTTP3_H3_INTERNAL_ERROR);
      self->handlerEnded();
    }
  });
}

void Conn::handlerEnded() {
  --handlers_;
  maybeFinishShutdown();
}

// Streams count as well as handlers: a handler can be done while its response is still going out.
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
  // With handlers running, handlerEnded() makes this check later; with none, it is made from here.
  // The task tests h3_ again, as it may have been set up meanwhile.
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


}  // namespace ferni::lib::http::h3::detail
