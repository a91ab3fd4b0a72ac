// An endpoint's datagram I/O: datagrams read with their local address,
// routed by connection ID, new connections accepted, version negotiation.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "lib/http/h3/h3_internal.h"
#include "lib/log/field.h"

namespace ferni::lib::http::h3::detail {

namespace {
// How long a client may take to come back with the token of a Retry.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
}  // namespace

// ex_ must stay declared before sock_, which is built from it. token_secret_ is random per
// endpoint, so a Retry token verifies just at the endpoint that issued it.
Endpoint::Endpoint(asio::any_io_executor ex, int fd, sockaddr_storage local, socklen_t local_len,
                   QuicEndpointOptions opts)
    : ex_(std::move(ex)), sock_(ex_, fd), local_(local), local_len_(local_len), opts_(opts),
      retry_budget_(opts.retry_rate, opts.retry_burst) {
  RandomBytes(token_secret_, sizeof token_secret_);
  (void)gnutls_session_ticket_key_generate(&ticket_key_);
  if (opts_.allow_0rtt && gnutls_anti_replay_init(&anti_replay_) < 0) anti_replay_ = nullptr;
  if (anti_replay_) {
    gnutls_anti_replay_set_add_function(anti_replay_, &Endpoint::rememberEarlyData);
    gnutls_anti_replay_set_ptr(anti_replay_, this);
  }
}

// 0-RTT data is taken once per ClientHello: a replayed one is refused its
// early data (and goes on as a full handshake).
int Endpoint::rememberEarlyData(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto& seen = static_cast<Endpoint*>(ptr)->early_seen_;
  const time_t now = ::time(nullptr);
  // Expired entries are swept out when the set is full, not on each call.
  if (seen.size() >= kMaxEarlySeen) std::erase_if(seen, [now](const auto& e) { return e.second <= now; });
  if (seen.size() >= kMaxEarlySeen) return GNUTLS_E_DB_ERROR;  // too many to tell: no early data
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  auto [it, added] = seen.emplace(std::move(k), expires);
  // A key seen before is refused while its entry lives. With an expiry of 100, a repeat at 90 is
  // refused; at 100 the entry has run out and is renewed.
  if (!added) {
    if (it->second > now) return GNUTLS_E_DB_ENTRY_EXISTS;
    it->second = expires;
  }
  return 0;
}

Endpoint::~Endpoint() {
  if (anti_replay_) gnutls_anti_replay_deinit(anti_replay_);
  if (ticket_key_.data) {
    // gnutls_memset is not optimized away, as a plain memset just before a free may be.
    gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
    gnutls_free(ticket_key_.data);
  }
}

// The first server attached stays active when others join, and a repeat is listed once: attaching
// A, A, B returns 1, 1, 2.
std::size_t Endpoint::Attach(std::shared_ptr<H3Server> srv) {
  std::lock_guard lock(servers_mu_);
  if (std::find(servers_.begin(), servers_.end(), srv) == servers_.end()) servers_.push_back(srv);
  if (!active_) active_ = std::move(srv);
  return servers_.size();
}

// Changes the choice for new connections; existing ones keep their server. With A active and B
// attached, detaching A makes B active.
void Endpoint::Detach(const H3Server* srv) {
  std::lock_guard lock(servers_mu_);
  std::erase_if(servers_, [srv](const auto& s) { return s.get() == srv; });
  // With none left the last one stays: the endpoint is on its way out.
  if (active_.get() == srv && !servers_.empty()) active_ = servers_.front();
}

// The copy, made under the lock, keeps the server alive for the caller even if another thread
// detaches it.
std::shared_ptr<H3Server> Endpoint::ActiveServer() const {
  std::lock_guard lock(servers_mu_);
  return active_;
}

int Endpoint::Port() const {
  return ntohs(local_.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&local_)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port);
}


// ---------------------------------------------------------------------------
// Endpoint

void Endpoint::waitRead() {
  if (closed_) return;
  // The wait reports readiness and reads nothing. self keeps the endpoint alive until Close, when
  // the cancelled wait returns an error and is not renewed.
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
    // Reset for each datagram, so the addresses found for one cannot carry over to the next.
    sockaddr_storage local = local_, remote{};
    socklen_t remote_len = 0;
    const ssize_t n = ReceiveDatagram(fd, buf, sizeof buf, local, remote, remote_len);
    if (n < 0) return;  // EAGAIN, or an error the next datagram may not have
    if (n == 0) continue;
    onDatagram(buf, static_cast<size_t>(n), local, local_len_, remote, remote_len);
  }
}

void Endpoint::onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& local, socklen_t local_len,
                          const sockaddr_storage& remote, socklen_t remote_len) {
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its destination id, so the decoder is told it; ids
  // made in Init and sendRetry have this length.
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
  // A certificate lookup is under way for this id: datagrams wait with the first up to the caps,
  // and the rest are left to the client's retransmission.
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (it->second.size() < kMaxPendingDatagrams && len <= kMaxPendingDatagramSize)
      it->second.push_back(Datagram{std::string(reinterpret_cast<const char*>(data), len), local, remote, local_len,
                                    remote_len});
    return;
  }
  std::shared_ptr<H3Server> srv = ActiveServer();
  if (closed_ || !srv || conns_.size() >= srv->Options().max_conns) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  ngtcp2_cid odcid;
  const ngtcp2_cid* retried = nullptr;
  if (hd.type == NGTCP2_PKT_INITIAL) {
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      // Back from our Retry: the token proves the address, or the packet goes.
      if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_, sizeof token_secret_,
                                           hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&remote), remote_len,
                                           &hd.dcid, kRetryTokenLifetime, NowTs()) != 0)
        return;
      retried = &odcid;
    } else if (!retry_budget_.Take()) {
      // The budget is spent: a client must now prove its address before it costs a connection.
      // While the budget lasts, new clients skip that extra round trip.
      sendRetry(hd, local, local_len, remote, remote_len);
      return;
    }
  }
  auto conn = std::make_shared<Conn>(*this, srv, local, local_len, remote, remote_len);
  if (Error err = conn->Init(hd, retried)) {
    srv->HTTP().Options().logger.Debug("http3: new connection", log::Err(err));
    // Init may have added ids before it failed, and they point at an object about to be destroyed.
    cids_.RemoveConn(conn.get());
    return;
  }
  Conn* raw = conn.get();
  // conns_ must own the connection before the packet is read, as OnPacket may end in Drop, whose
  // Remove looks it up here. The local conn keeps raw valid to the end.
  conns_[raw] = conn;
  raw->OnPacket(data, len, local, local_len, remote, remote_len);
  if (!raw->got_crypto_ && !raw->WantsCertificate()) {
    // Nothing in it could be read: a forged Initial holds no connection.
    raw->Drop();
    return;
  }
  if (raw->WantsCertificate()) {
    // Nothing was sent: start over once the certificate is known.
    std::string sni = raw->WantedName();
    raw->dropped_ = true;
    // Otherwise the client's next datagram would find this dead connection instead of the pending_
    // queue under the same key.
    cids_.RemoveConn(raw);
    conns_.erase(raw);
    if (pending_.size() >= kMaxPending || len > kMaxPendingDatagramSize) return;
    pending_[key].push_back(Datagram{std::string(reinterpret_cast<const char*>(data), len), local, remote, local_len,
                                     remote_len});
    lookUpCertificate(std::move(srv), key, std::move(sni), local, remote);
  }
}

// Keeps nothing about the client: the token, bound to its address and both ids, carries the
// original id back. The new scid is what the client writes to next, so it returns as hd.dcid in
// onDatagram's check.
void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& local, socklen_t local_len,
                         const sockaddr_storage& remote, socklen_t remote_len) {
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  RandomBytes(scid.data, kScidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, token_secret_, sizeof token_secret_, hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&remote),
      remote_len, &scid, &hd.dcid, NowTs());
  if (tokenlen < 0) return;
  uint8_t buf[kMaxUdpPayload];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                   static_cast<size_t>(tokenlen));
  if (n <= 0) return;
  ngtcp2_path path{{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local)), local_len},
                   {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote)), remote_len},
                   nullptr};
  Send(path, buf, static_cast<size_t>(n));
  retries_sent_.fetch_add(1, std::memory_order_relaxed);
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& local,
                                      socklen_t local_len, const sockaddr_storage& remote, socklen_t remote_len) {
  uint8_t buf[kMaxUdpPayload];
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  RandomBytes(&unused, 1);
  // The ids trade places: the client's source id becomes the answer's destination, which lets the
  // client match it to its attempt.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                              vc.dcidlen, versions, 1);
  if (n <= 0) return;
  ngtcp2_path path{{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local)), local_len},
                   {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote)), remote_len},
                   nullptr};
  Send(path, buf, static_cast<size_t>(n));
}

void Endpoint::Send(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment) {
  // Answer from the address the client wrote to (the socket may be bound
  // to every address).
  const bool from_local = path.local.addr && path.local.addr->sa_family == local_.ss_family;
  // from_local is false for a missing local address or one of another family, which this socket
  // could not send from.
  SendDatagram(sock_.native_handle(), path, from_local, data, len, segment);
}

// Out of both tables, the connection gets no more datagrams. A second call finds nothing in conns_
// and posts no second release.
void Endpoint::Remove(Conn* c) {
  cids_.RemoveConn(c);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  std::shared_ptr<Conn> keep = std::move(it->second);
  conns_.erase(it);
  // Destroyed once the callbacks on the stack have returned.
  asio::post(ex_, [keep = std::move(keep)] { keep->release(); });
}

// Posted to ex_, where the packet handlers also use conns_. srv is compared as an address and not
// dereferenced.
void Endpoint::StartShutdown(const H3Server* srv) {
  asio::post(ex_, [self = shared_from_this(), srv] {
    std::vector<std::shared_ptr<Conn>> mine;
    for (auto& [p, c] : self->conns_)
      if (&c->Server() == srv) mine.push_back(c);
    for (auto& c : mine) c->StartShutdown();
  });
}

void Endpoint::CloseConnsOf(const H3Server* srv) {
  asio::post(ex_, [self = shared_from_this(), srv] {
    // Copied first, because Drop erases each connection from conns_, which would break a loop
    // running over it.
    std::vector<std::shared_ptr<Conn>> mine;
    for (auto& [p, c] : self->conns_)
      if (&c->Server() == srv) mine.push_back(c);
    // closeApp sends the close; Drop follows at once, skipping the closing period.
    for (auto& c : mine) c->closeApp(NGHTTP3_H3_NO_ERROR);
    for (auto& c : mine) c->Drop();
  });
}

void Endpoint::Close() {
  {
    // Takes effect at once: with no active server, onDatagram opens no connections even before the
    // task below runs.
    std::lock_guard lock(servers_mu_);
    servers_.clear();
    active_.reset();
  }
  asio::post(ex_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->pending_.clear();
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [p, c] : self->conns_) all.push_back(c);
    for (auto& c : all) c->closeApp(NGHTTP3_H3_NO_ERROR);
    for (auto& c : all) c->Drop();
    boost::system::error_code ec;
    // Last, as the closes above go out through this socket. Closing also ends the pending wait in
    // waitRead.
    self->sock_.close(ec);
  });
}

}  // namespace ferni::lib::http::h3::detail
