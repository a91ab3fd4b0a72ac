// The HTTP/3 client connection's pieces shared by its files (internal).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <nghttp3/nghttp3.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "lib/async/asio.h"
#include "lib/http/client/h3_client_conn.h"
#include "lib/http/client/mux_exchange.h"
#include "lib/http/h2/h2_wait.h"
#include "lib/http/h3/quic_session.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http::detail {

// One exchange on the connection.
struct H3ClientStream : MuxStream {
  int64_t id = -1;
  // Request body chunks: [0, handed) given to nghttp3 and kept until acked.
  std::deque<std::string> out;
  std::size_t handed = 0, front_acked = 0, out_bytes = 0;
  bool deferred = false;
  bool trailers_sent = false;
};

class H3ClientConn final : public MuxConn,
                           public h3::QuicSession,
                           public std::enable_shared_from_this<H3ClientConn> {
 public:
  H3ClientConn(boost::asio::any_io_executor ex, H3DialOptions opts);
  ~H3ClientConn() override;

  // The socket, the TLS session and the QUIC connection.
  Error Init();
  // Starts the handshake; waits for it unless early data can go.
  async::Task<Error> Connect(async::Ctx ctx);

  async::Task<Result<ResponsePtr>> RoundTrip(Request& req, const ExchangeOptions& opts) override;
  bool CanTakeRequest() const override;
  int ActiveExchanges() const override { return active_; }
  bool Closed() const override { return closed_ || goaway_; }
  void Close() override;
  std::string_view Protocol() const override { return "h3"; }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return tls_state_; }

  // For the callbacks and the bodies (all on the connection's loop).
  ngtcp2_conn* Q() const { return conn_; }
  H3ClientStream* Stream(int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void ScheduleSend();
  // Resets s (both directions, when still open) and fails its waiters with why.
  void Abort(MuxStream& s, uint64_t code, Error why);

  // For the exchanges.
  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  std::shared_ptr<const tls::ConnectionState> ResponseTls() const override { return tls_state_; }
  bool ConnLost() const override { return closed_; }
  void BodyConsumed(MuxStream& s, std::size_t n) override;
  void FinishExchange(MuxStream& s) override;
  void CancelExchange(MuxStream& s, Error why) override;
  bool BodyRoom(const MuxStream& s) const override;
  void QueueBody(MuxStream& s, const char* data, std::size_t n) override;

 private:
  friend struct H3ClientCallbacks;
  friend struct H3ClientTlsCallbacks;
  friend struct H3StreamCallbacks;

  Error setupTLS();
  int setupHttp3();
  void waitRead();
  void onReadable();
  void sendPackets();
  void armTimer();
  void onTimer();
  // The connection ended: every stream fails with why.
  void lost(Error why);
  // Sends a close (application code, or a transport error) and ends.
  void closeWith(uint64_t app_code, int liberr, Error why);
  void markUnusable();
  void storeTicket();
  void fillTlsState();
  void onHandshakeDone();
  void onEarlyDataRejected();
  async::Task<Error> awaitHandshake(const async::Ctx& ctx);

  boost::asio::any_io_executor ex_;
  H3DialOptions opts_;
  std::string server_name_;
  std::string ticket_key_;
  boost::asio::posix::stream_descriptor sock_;
  boost::asio::steady_timer timer_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  ngtcp2_crypto_conn_ref ref_{};
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unordered_map<int64_t, std::shared_ptr<H3ClientStream>> streams_;
  int active_ = 0;
  std::shared_ptr<const tls::ConnectionState> tls_state_;
  std::vector<crypto::Certificate> peer_certs_;
  std::vector<std::vector<crypto::Certificate>> verified_chains_;
  Error verify_err_;
  H2Wait handshake_wait_;
  int64_t goaway_id_ = -1;
  bool early_ = false;  // early data attempted
  bool handshake_done_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  Error lost_;
};

// nghttp3's callbacks for request streams, with the connection as user data.
nghttp3_callbacks H3ClientStreamCallbacks();

}  // namespace ferni::lib::http::detail
