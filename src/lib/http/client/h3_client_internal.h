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
#include "lib/http/h2/h2_wait.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http::detail {

// One exchange on the connection.
struct H3ClientStream {
  int64_t id = -1;
  Request* req = nullptr;  // until the exchange ends
  BodyPtr req_body;
  std::string method;

  // Request body chunks: [0, handed) given to nghttp3 and kept until acked.
  std::deque<std::string> out;
  std::size_t handed = 0, front_acked = 0, out_bytes = 0;
  bool out_done = false;  // the body ended: the stream's send side may end
  bool deferred = false;
  bool trailers_sent = false;
  bool body_touched = false;
  bool expect_continue = false;
  bool continue_released = false;

  // The head being received, then the final one.
  int status = 0;
  Header fields;
  std::vector<std::pair<int, Header>> interim;
  int interim_count = 0;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  int final_status = 0;
  bool head_done = false;
  bool in_trailers = false;

  // Response body bytes not yet read.
  std::string in;
  std::size_t in_off = 0;
  bool end = false;
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  bool got_bytes = false;

  bool closed = false;    // nghttp3 closed the stream
  bool finished = false;  // the exchange has ended for the pool
  Error err;
  H2Wait head_wait, body_wait, out_wait;
  async::AfterFuncHandle ctx_watch;

  void wakeAll() {
    head_wait.Wake();
    body_wait.Wake();
    out_wait.Wake();
  }
};

class H3ClientConn final : public ClientConn, public std::enable_shared_from_this<H3ClientConn> {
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
  bool Multiplexed() const override { return true; }
  std::string_view Protocol() const override { return "h3"; }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return tls_state_; }

  // For the callbacks and the bodies (all on the connection's loop).
  ngtcp2_conn* Q() const { return conn_; }
  H3ClientStream* Stream(int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  void ScheduleSend();
  // The caller took n bytes of s's body: the server may send as much again.
  void Consumed(H3ClientStream& s, std::size_t n);
  void FinishExchange(H3ClientStream& s);
  // Resets s (both directions, when still open) and fails its waiters with why.
  void Abort(H3ClientStream& s, uint64_t code, Error why);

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
  void onHandshakeDone();
  void onEarlyDataRejected();
  async::Task<Error> awaitHandshake(const async::Ctx& ctx);
  async::Task<Error> awaitHead(H3ClientStream& s, const ExchangeOptions& opts);
  ResponsePtr makeResponse(std::shared_ptr<H3ClientStream> s, Request& req);
  async::Task<void> sendBody(std::shared_ptr<H3ClientConn> self, std::shared_ptr<H3ClientStream> s,
                             async::Clock::duration continue_wait);
  async::Task<Error> pumpBody(H3ClientStream& s, async::Clock::duration continue_wait);
  void kick(H3ClientStream& s);

  boost::asio::any_io_executor ex_;
  H3DialOptions opts_;
  std::string server_name_;
  std::string ticket_key_;
  boost::asio::posix::stream_descriptor sock_;
  boost::asio::steady_timer timer_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unordered_map<int64_t, std::shared_ptr<H3ClientStream>> streams_;
  int active_ = 0;
  std::shared_ptr<const tls::ConnectionState> tls_state_;
  std::vector<crypto::Certificate> peer_certs_;
  std::vector<std::vector<crypto::Certificate>> verified_chains_;
  Error verify_err_;
  H2Wait handshake_wait_;
  uint64_t h3_error_ = 0;
  int64_t goaway_id_ = -1;
  bool early_ = false;  // early data attempted
  bool handshake_done_ = false;
  bool send_scheduled_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  bool notified_closed_ = false;
  Error lost_;
};

// An error for a stream that ended with code (from the peer when remote).
Error H3StreamError(int64_t id, uint64_t code, bool remote);

// nghttp3's callbacks for request streams, with the connection as user data.
nghttp3_callbacks H3ClientStreamCallbacks();

}  // namespace ferni::lib::http::detail
