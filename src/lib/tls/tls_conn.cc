#include "lib/tls/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/system/system_error.hpp>
#include <cstring>

#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"
#include "lib/crypto/san.h"
#include "lib/tls/handshake_state.h"

namespace ferni::lib::tls {

namespace detail {

// The bytes between OpenSSL and the underlying Conn. OpenSSL reads records
// straight out of `in`. The records it writes go to the wire, behind what
// is queued, when nothing is on its way and enough is ready or the record
// ends a Write; otherwise (a Write's first records, a full socket, a write
// in progress) they queue in `out`, which the connection sends later, in
// order.
struct IoBuffers {
  // One full record plus its header, and room to read ahead.
  static constexpr size_t kInSize = 17 * 1024 + 512;
  std::unique_ptr<char[]> in{new char[kInSize]};
  size_t in_pos = 0;
  size_t in_end = 0;
  bool eof = false;
  std::string out;
  net::Conn* next = nullptr;
  bool sending = false;  // queued bytes are being written
  bool full = false;     // the socket took less than offered: queue until a write drains it
  // Records still to come in this SSL_write when it ends a Write; the last
  // of them leaves at once, with the queue. 0: none ends one.
  size_t records_to_last = 0;
  Error err;             // writing to the underlying connection failed
};

}  // namespace detail

namespace {

using detail::IoBuffers;

// The most plaintext one record carries.
constexpr size_t kRecordSize = 16 * 1024;
// Writes of one Write call up to this size are gathered into one record.
constexpr size_t kGatherLimit = kRecordSize;
// Pending output is sent once it reaches this size, bounding the memory a
// large write holds.
constexpr size_t kFlushThreshold = 64 * 1024;
// Records gather until this much is ready, then leave with the queue in one
// send: a send costs far more than copying a record that was just made.
constexpr size_t kDirectWrite = kFlushThreshold;

// A record's bytes beyond its plaintext, at most (header, tag, padding).
constexpr size_t kRecordOverhead = 64;
// An idle connection keeps this much of its queue's memory (three records
// waiting for the fourth), not what its largest batch needed.
constexpr size_t kKeptCapacity = 3 * (kRecordSize + kRecordOverhead);

// Clears the thread's error queue before a call whose failure is read from
// it. Clearing walks every slot of the queue even when it is empty, which
// costs more than the record a read or write makes: look first.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void trimIdle(std::string& buf) {
  if (buf.empty() && buf.capacity() > kKeptCapacity) std::string().swap(buf);
}

// Offers the queue and a new record to the socket; queues what it does not
// take.
void writeDirect(IoBuffers& io, const char* data, size_t len) {
  const size_t queued = io.out.size();
  const std::span<const char> pieces[] = {std::span<const char>(io.out.data(), queued),
                                          std::span<const char>(data, len)};
  auto n = io.next->TryWrite(pieces);
  if (!n.ok()) {
    io.err = n.error();
    io.out.clear();
    return;
  }
  if (*n < queued) {
    io.out.erase(0, *n);
    io.out.append(data, len);
  } else {
    const size_t took = *n - queued;
    io.out.assign(data + took, len - took);
  }
  if (!io.out.empty()) io.full = true;
  trimIdle(io.out);
}

int bioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* io = static_cast<IoBuffers*>(BIO_get_data(bio));
  if (len <= 0) return 0;
  const size_t n = static_cast<size_t>(len);
  // After a failure nothing more reaches the wire; the next flush reports it.
  if (io->err) return len;
  const bool last = io->records_to_last == 1;
  if (io->records_to_last > 0) --io->records_to_last;
  if (!io->sending && !io->full && (last || io->out.size() + n >= kDirectWrite)) {
    writeDirect(*io, data, n);
  } else {
    io->out.append(data, n);
  }
  return len;
}

int bioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* io = static_cast<IoBuffers*>(BIO_get_data(bio));
  const size_t avail = io->in_end - io->in_pos;
  if (avail == 0) {
    if (io->eof) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(avail, static_cast<size_t>(len > 0 ? len : 0));
  std::memcpy(data, io->in.get() + io->in_pos, n);
  io->in_pos += n;
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* io = static_cast<IoBuffers*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->in_end - io->in_pos);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(io->out.size());
    case BIO_CTRL_EOF:
      return io->eof && io->in_pos == io->in_end;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls conn buffers");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsConn::TlsConn(net::ConnPtr next, SSL* ssl, std::unique_ptr<detail::HandshakeState> hs)
    : next_(std::move(next)), ssl_(ssl), hs_(std::move(hs)), io_(std::make_unique<IoBuffers>()) {
  hs_->conn = next_.get();
  io_->next = next_.get();
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, io_.get());
  SSL_set_bio(ssl_, bio, bio);
  detail::AttachState(ssl_, hs_.get());
}

TlsConn::~TlsConn() {
  // A connection that ends without close_notify keeps its session
  // resumable: only a fatal error (which OpenSSL handles) spoils it.
  if (handshake_done_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
}

Result<std::unique_ptr<TlsConn>> TlsConn::Server(net::ConnPtr next, std::shared_ptr<const ServerConfig> config) {
  if (!next || !config) return Error("tls: missing connection or configuration");
  SSL* ssl = SSL_new(config->ThreadContext());
  if (!ssl) return crypto::OpenSSLError("tls: creating connection");
  auto hs = std::make_unique<detail::HandshakeState>();
  hs->server = true;
  hs->base = std::move(config);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(next), ssl, std::move(hs)));
}

Result<std::unique_ptr<TlsConn>> TlsConn::Client(net::ConnPtr next, std::shared_ptr<const ClientConfig> config,
                                                 std::string server_name) {
  if (!next || !config) return Error("tls: missing connection or configuration");
  const ClientSettings& s = config->Settings();
  if (server_name.empty()) server_name = s.server_name;
  if (server_name.empty() && !s.insecure_skip_verify)
    return Error("tls: either a server name or insecure_skip_verify must be set");
  SSL* ssl = SSL_new(config->ThreadContext());
  if (!ssl) return crypto::OpenSSLError("tls: creating connection");
  auto fail = [&](const char* what) {
    SSL_free(ssl);
    return crypto::OpenSSLError(what);
  };
  std::string host = server_name;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool is_ip = net::ParseIP(host).has_value();
  if (!host.empty()) {
    // An IP address is checked against the certificate but never sent as SNI.
    if (!is_ip && !SSL_set_tlsext_host_name(ssl, host.c_str())) return fail("tls: setting server name");
    if (!s.insecure_skip_verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (is_ip) {
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) return fail("tls: setting server name");
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!X509_VERIFY_PARAM_set1_host(param, host.data(), host.size())) return fail("tls: setting server name");
      }
    }
  }
  auto hs = std::make_unique<detail::HandshakeState>();
  hs->client = std::move(config);
  hs->server_name = host;
  if (hs->client->Settings().session_cache) {
    hs->session_key = host;
    if (!hs->session_key.empty())
      if (SSL_SESSION* session = hs->client->Settings().session_cache->Get(hs->session_key)) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
      }
  }
  SSL_set_connect_state(ssl);
  auto conn = std::unique_ptr<TlsConn>(new TlsConn(std::move(next), ssl, std::move(hs)));
  return conn;
}

async::Task<Error> TlsConn::Handshake(async::Ctx ctx) {
  if (handshake_done_) co_return Error();
  if (handshake_started_) co_return Error("tls: handshake already attempted");
  handshake_started_ = true;
  Error err;
  try {
    handshake_ctx_ = ctx;
    err = co_await async::WithCtx(ctx, handshakeLoop());
  } catch (const boost::system::system_error&) {
    err = Errorf("tls: handshake: %w", async::CancelError(ctx));
  }
  // An I/O error caused by the ctx ending says so.
  if (err && ctx.Done() && !Is(err, ctx.Err())) err = Errorf("tls: handshake: %w", ctx.Err());
  if (err) co_return err;
  fillState();
  handshake_done_ = true;
  co_return Error();
}

async::Task<Error> TlsConn::handshakeLoop() {
  for (;;) {
    clearErrors();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // The server's session tickets (and the client's Finished) go out now.
      co_return co_await flush();
    }
    const int e = SSL_get_error(ssl_, r);
    switch (e) {
      case SSL_ERROR_WANT_READ: {
        if (Error err = co_await flush()) co_return err;
        if (io_->eof) co_return Errorf("tls: handshake: %w", ErrUnexpectedEOF());
        if (Error err = co_await fill()) co_return Errorf("tls: handshake: %w", err);
        break;
      }
      case SSL_ERROR_WANT_CLIENT_HELLO_CB: {
        if (!hs_->hello) co_return Error("tls: handshake: ClientHello not read");
        hs_->hello->ctx = handshake_ctx_;
        auto selected = co_await hs_->base->Settings().get_config_for_client(*hs_->hello);
        hs_->config_resolved = true;
        if (!selected.ok()) {
          hs_->failure = selected.error();
        } else {
          hs_->selected = *selected ? *selected : hs_->base;
        }
        break;
      }
      case SSL_ERROR_WANT_X509_LOOKUP: {
        if (!hs_->hello) co_return Error("tls: handshake: ClientHello not read");
        hs_->hello->ctx = handshake_ctx_;
        auto cert = co_await hs_->selected->Settings().get_certificate(*hs_->hello);
        hs_->cert_resolved = true;
        if (!cert.ok()) {
          hs_->failure = cert.error();
        } else {
          hs_->certificate = *cert;
        }
        break;
      }
      default: {
        Error err = sslError("handshake", e);
        // Let the peer see our alert.
        (void)co_await flush();
        co_return err;
      }
    }
  }
}

async::Task<Error> TlsConn::fill() {
  if (io_->in_pos == io_->in_end) {
    io_->in_pos = io_->in_end = 0;
  } else if (io_->in_pos > 0) {
    std::memmove(io_->in.get(), io_->in.get() + io_->in_pos, io_->in_end - io_->in_pos);
    io_->in_end -= io_->in_pos;
    io_->in_pos = 0;
  }
  if (io_->in_end == IoBuffers::kInSize) co_return Error("tls: input buffer full");
  auto n = co_await next_->ReadSome(std::span<char>(io_->in.get() + io_->in_end, IoBuffers::kInSize - io_->in_end));
  if (!n.ok()) {
    if (Is(n.error(), ErrEOF())) {
      io_->eof = true;
      co_return Error();
    }
    co_return n.error();
  }
  io_->in_end += *n;
  co_return Error();
}

async::Task<Error> TlsConn::awaitInput() {
  if (filling_) {
    if (!fill_done_) fill_done_ = std::make_shared<async::Event>();
    auto done = fill_done_;
    co_await done->Wait();
    co_return Error();  // the caller retries, and reads itself if still short
  }
  filling_ = true;
  struct Done {
    TlsConn* c;
    ~Done() {
      c->filling_ = false;
      if (auto done = std::move(c->fill_done_)) done->Set();
    }
  } done{this};
  co_return co_await fill();
}

async::Task<Error> TlsConn::sendPending() {
  while (!io_->out.empty()) {
    sending_.swap(io_->out);
    io_->out.clear();
    // The piece list must live in this frame while the write runs.
    const std::span<const char> pieces[] = {std::span<const char>(sending_.data(), sending_.size())};
    io_->sending = true;
    Error err = co_await next_->Write(std::span<const std::span<const char>>(pieces));
    io_->sending = false;
    io_->full = false;
    sending_.clear();
    trimIdle(sending_);
    if (err) {
      io_->err = err;
      io_->out.clear();
      co_return err;
    }
  }
  co_return Error();
}

bool TlsConn::drainNow() {
  if (io_->err || io_->out.empty()) return true;
  if (io_->sending || io_->full) return false;
  const std::span<const char> pieces[] = {std::span<const char>(io_->out)};
  auto n = next_->TryWrite(pieces);
  if (!n.ok()) {
    io_->err = n.error();
    io_->out.clear();
    return true;
  }
  io_->out.erase(0, *n);
  if (io_->out.empty()) {
    trimIdle(io_->out);
    return true;
  }
  io_->full = true;
  return false;
}

async::Task<Error> TlsConn::flush() {
  if (drainNow()) co_return io_->err;
  async::LockGuard guard = write_mu_.TryLock();
  if (!guard.owns_lock()) guard = co_await write_mu_.Lock();
  co_return co_await sendPending();
}

async::Task<Error> TlsConn::flushIfIdle() {
  if (drainNow()) co_return io_->err;
  async::LockGuard guard = write_mu_.TryLock();
  if (!guard.owns_lock()) co_return Error();  // the sender in progress takes our bytes too
  co_return co_await sendPending();
}

Error TlsConn::sslError(const char* op, int ssl_error) {
  if (hs_->failure) {
    crypto::TakeOpenSSLErrors();
    return hs_->failure;
  }
  std::string reasons = crypto::TakeOpenSSLErrors();
  if (reasons.empty()) {
    if (ssl_error == SSL_ERROR_SYSCALL || io_->eof)
      return Errorf("tls: %s: %w", op, ErrUnexpectedEOF());
    reasons = Sprintf("error %d", ssl_error);
  }
  return Error(Sprintf("tls: %s: %s", op, reasons));
}

void TlsConn::fillState() {
  state_.version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) state_.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  state_.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  state_.did_resume = SSL_session_reused(ssl_) == 1;
  state_.peer_certificates = std::move(hs_->presented);
  state_.verified_chains = std::move(hs_->verified_chains);
  if (state_.peer_certificates.empty())
    if (X509* peer = SSL_get0_peer_certificate(ssl_))
      if (auto c = crypto::Certificate::FromX509(peer); c.ok()) state_.peer_certificates.push_back(std::move(*c));
  if (hs_->server) {
    state_.server_name = hs_->hello ? hs_->hello->server_name : std::string();
    state_.server_config = hs_->selected ? hs_->selected : hs_->base;
    state_.certificate = hs_->certificate;
  } else {
    state_.server_name = hs_->server_name;
    // Up to TLS 1.2 the session (with a ticket renewed on resumption) is
    // final now; TLS 1.3 tickets arrive later, through the callback.
    const auto& cache = hs_->client->Settings().session_cache;
    if (cache && !hs_->session_key.empty() && state_.version <= kVersionTLS12)
      if (SSL_SESSION* session = SSL_get1_session(ssl_)) cache->Put(hs_->session_key, session);
  }
}

async::Task<Result<std::size_t>> TlsConn::ReadSome(std::span<char> buf) {
  if (!handshake_done_) co_return Error("tls: read before the handshake completed");
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    clearErrors();
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) {
      // Reading may have produced a reply (a key update). Most often there
      // is none: no coroutine is made for nothing.
      if (!drainNow()) (void)co_await flushIfIdle();
      co_return n;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) co_return ErrEOF();
    if (e != SSL_ERROR_WANT_READ) co_return sslError("read", e);
    if (!drainNow())
      if (Error err = co_await flushIfIdle()) co_return err;
    if (io_->err) co_return io_->err;
    if (io_->eof) co_return Errorf("tls: read: %w", ErrUnexpectedEOF());
    if (Error err = co_await awaitInput()) co_return err;
  }
}

Error TlsConn::writePlain(const char* data, size_t n, bool* wants_input) {
  size_t written = 0;
  clearErrors();
  const int r = SSL_write_ex(ssl_, data, n, &written);
  if (r == 1 && written == n) return {};
  const int e = SSL_get_error(ssl_, r);
  // A renegotiation in progress: OpenSSL sent its part and needs the
  // peer's answer before any data goes out. The same piece is retried.
  if (r != 1 && e == SSL_ERROR_WANT_READ) {
    *wants_input = true;
    return {};
  }
  return sslError("write", e);
}

async::Task<Error> TlsConn::writeRenegotiating(const char* data, size_t n) {
  for (;;) {
    if (Error err = co_await flushIfIdle()) co_return err;
    if (io_->eof) co_return Errorf("tls: write: %w", ErrUnexpectedEOF());
    if (Error err = co_await awaitInput()) co_return err;
    bool wants_input = false;
    if (Error err = writePlain(data, n, &wants_input)) co_return err;
    if (!wants_input) co_return Error();
  }
}

async::Task<Error> TlsConn::Write(std::span<const std::span<const char>> data) {
  if (!handshake_done_) co_return Error("tls: write before the handshake completed");
  if (io_->err) co_return io_->err;
  if (close_notify_sent_) co_return Error("tls: write after CloseWrite");
  size_t total = 0;
  for (const auto& piece : data) total += piece.size();
  if (total == 0) co_return Error();
  struct LastRecord {
    detail::IoBuffers& io;
    ~LastRecord() { io.records_to_last = 0; }
  } last_record{*io_};
  // How many records n bytes make.
  auto records = [](size_t n) { return (n + kRecordSize - 1) / kRecordSize; };
  if (data.size() > 1 && total <= kGatherLimit) {
    plain_.clear();
    for (const auto& piece : data) plain_.append(piece.data(), piece.size());
    io_->records_to_last = 1;
    bool wants_input = false;
    if (Error err = writePlain(plain_.data(), plain_.size(), &wants_input)) co_return err;
    if (wants_input)
      if (Error err = co_await writeRenegotiating(plain_.data(), plain_.size())) co_return err;
  } else {
    // Up to three records wait in the queue (the fourth takes them along):
    // room for them is made once.
    if (io_->out.empty())
      io_->out.reserve(std::min(records(total) - 1, kDirectWrite / kRecordSize - 1) * (kRecordSize + kRecordOverhead));
    size_t left = total;
    for (const auto& piece : data) {
      for (size_t off = 0; off < piece.size();) {
        const size_t n = std::min(piece.size() - off, kFlushThreshold);
        left -= n;
        io_->records_to_last = left == 0 ? records(n) : 0;
        bool wants_input = false;
        if (Error err = writePlain(piece.data() + off, n, &wants_input)) co_return err;
        if (wants_input)
          if (Error err = co_await writeRenegotiating(piece.data() + off, n)) co_return err;
        off += n;
        if (io_->out.size() >= kFlushThreshold)
          if (Error err = co_await flush()) co_return err;
      }
    }
  }
  if (drainNow()) co_return io_->err;
  co_return co_await flush();
}

async::Task<Error> TlsConn::CloseWrite() {
  if (handshake_done_ && !close_notify_sent_) {
    close_notify_sent_ = true;
    clearErrors();
    SSL_shutdown(ssl_);
    crypto::TakeOpenSSLErrors();
    if (Error err = co_await flush()) co_return err;
  }
  co_return co_await next_->CloseWrite();
}

void TlsConn::Close() { next_->Close(); }

bool TlsConn::InputPending() const {
  return SSL_has_pending(ssl_) == 1 || io_->in_pos < io_->in_end || next_->InputPending();
}

}  // namespace ferni::lib::tls
