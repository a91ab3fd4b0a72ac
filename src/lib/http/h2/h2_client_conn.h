// HTTP/2 for the client transport: a ClientConn over an nghttp2 client
// session, many exchanges at once on one connection, each request body sent
// and each response body read under flow control.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/http/client/client_conn.h"
#include "lib/http/client/mux_exchange.h"
#include "lib/http/h2/h2_wait.h"

namespace ferni::lib::http {

// Registers the client protocols "h2" (negotiated by ALPN over TLS) and
// "h2c" (prior knowledge in the clear) with the transport (again: the same).
void RegisterH2Client();

namespace detail {

struct H2ClientStream;

class H2ClientConn final : public MuxConn, public std::enable_shared_from_this<H2ClientConn> {
 public:
  H2ClientConn(ClientConnSetup setup, std::string protocol);
  ~H2ClientConn() override;

  // Opens the session (our preface and SETTINGS go out) and starts the
  // connection's read and write loops.
  void Start();

  async::Task<Result<ResponsePtr>> RoundTrip(Request& req, const ExchangeOptions& opts) override;
  bool CanTakeRequest() const override;
  int ActiveExchanges() const override { return active_; }
  bool Closed() const override { return closed_ || goaway_; }
  void Close() override;
  std::string_view Protocol() const override { return protocol_; }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return tls_; }

 private:
  friend struct H2ClientCallbacks;

  // For the exchanges.
  const boost::asio::any_io_executor& Executor() const override { return ex_; }
  std::shared_ptr<const tls::ConnectionState> ResponseTls() const override { return tls_; }
  bool ConnLost() const override { return closed_; }
  void BodyConsumed(MuxStream& s, std::size_t n) override;
  void FinishExchange(MuxStream& s) override;
  void CancelExchange(MuxStream& s, Error why) override;
  bool BodyRoom(const MuxStream& s) const override;
  void QueueBody(MuxStream& s, const char* data, std::size_t n) override;

  async::Task<void> readLoop(std::shared_ptr<H2ClientConn> self);
  async::Task<void> writeLoop(std::shared_ptr<H2ClientConn> self);
  // Ends s's exchange (once): the connection may take another request.
  void finishExchange(H2ClientStream& s);
  // Resets s (when still open) and fails whoever waits on it with why.
  void abort(H2ClientStream& s, uint32_t code, Error why);
  // The peer or the transport ended the connection: every stream fails.
  void lost(Error why);
  void wakeWriter() { write_wake_.Wake(); }
  void markUnusable();

  net::ConnPtr conn_;
  std::shared_ptr<const tls::ConnectionState> tls_;
  std::string preread_;
  std::size_t max_header_bytes_;
  std::string protocol_;
  boost::asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2ClientStream>> streams_;
  int active_ = 0;
  std::string out_;
  H2Wait write_wake_;
  bool closed_ = false;
  bool goaway_ = false;
  int32_t goaway_last_ = 0;
  Error lost_;
};

}  // namespace detail
}  // namespace ferni::lib::http
