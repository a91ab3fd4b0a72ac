// A TLS connection over another Conn, server or client side. OpenSSL does
// the protocol on buffers; every byte moves through the underlying Conn's
// coroutines, so a handshake can wait (for a certificate being looked up
// or obtained) without holding a thread.
//
//   auto conn = TlsConn::Server(std::move(tcp), config);
//   if (Error err = co_await (*conn)->Handshake(ctx)) ...
//   auto n = co_await (*conn)->ReadSome(buf);
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/event.h"
#include "lib/async/mutex.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/crypto/certificate.h"
#include "lib/net/conn.h"
#include "lib/tls/client_config.h"
#include "lib/tls/server_config.h"

namespace ferni::lib::tls {

namespace detail {
struct HandshakeState;
struct IoBuffers;
}  // namespace detail

// What a completed handshake agreed on.
struct ConnectionState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;  // ALPN; empty when none
  std::string server_name;          // SNI as the client sent it
  bool did_resume = false;
  // The peer's certificates as presented (leaf first), and the chains that
  // verification built (empty when not verified).
  std::vector<crypto::Certificate> peer_certificates;
  std::vector<std::vector<crypto::Certificate>> verified_chains;
  // Server side: the configuration the handshake ran under, and the
  // certificate it presented (null on a resumed session).
  std::shared_ptr<const ServerConfig> server_config;
  std::shared_ptr<const CertifiedKey> certificate;
};

class TlsConn final : public net::Conn {
 public:
  static Result<std::unique_ptr<TlsConn>> Server(net::ConnPtr next, std::shared_ptr<const ServerConfig> config);
  // server_name overrides the configuration's for this connection.
  static Result<std::unique_ptr<TlsConn>> Client(net::ConnPtr next, std::shared_ptr<const ClientConfig> config,
                                                 std::string server_name = {});
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake; reads and writes need it done. ctx bounds it and is
  // the context the server's callbacks see in the ClientHello.
  async::Task<Error> Handshake(async::Ctx ctx = {});
  bool HandshakeComplete() const { return handshake_done_; }
  const ConnectionState& State() const { return state_; }
  net::Conn& Underlying() { return *next_; }

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override;
  async::Task<Error> Write(std::span<const std::span<const char>> data) override;
  using net::Conn::Write;
  // Sends close_notify, then ends the underlying sending direction.
  async::Task<Error> CloseWrite() override;
  void Close() override;

  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }
  boost::asio::any_io_executor Executor() const override { return next_->Executor(); }
  bool InputPending() const override;

 private:
  TlsConn(net::ConnPtr next, SSL* ssl, std::unique_ptr<detail::HandshakeState> hs);

  async::Task<Error> handshakeLoop();
  // Reads more from the underlying Conn for OpenSSL; EOF is recorded, not
  // returned.
  async::Task<Error> fill();
  // fill() for a reader or a writer that may run at the same time (a write
  // must read while a renegotiation is in progress): when the other is
  // reading already, waits for that read instead.
  async::Task<Error> awaitInput();
  // Sends everything OpenSSL produced; waits for a send in progress.
  async::Task<Error> flush();
  // Sends pending output unless a send is in progress (which will take it).
  async::Task<Error> flushIfIdle();
  async::Task<Error> sendPending();
  // Hands pending output to the socket without waiting when no send is in
  // progress; true once nothing is left (or writing failed).
  bool drainNow();
  Error sslError(const char* op, int ssl_error);
  void fillState();
  // Encrypts one piece; *wants_input when a renegotiation must read first.
  Error writePlain(const char* data, size_t n, bool* wants_input);
  // writePlain until it goes through, reading what the renegotiation needs.
  async::Task<Error> writeRenegotiating(const char* data, size_t n);

  net::ConnPtr next_;
  SSL* ssl_;
  std::unique_ptr<detail::HandshakeState> hs_;
  std::unique_ptr<detail::IoBuffers> io_;
  std::string sending_;  // the batch being written, kept for its capacity
  std::string plain_;    // small pieces of one Write, gathered into one record
  async::AsyncMutex write_mu_;
  ConnectionState state_;
  async::Ctx handshake_ctx_;
  bool handshake_started_ = false;
  bool handshake_done_ = false;
  bool close_notify_sent_ = false;
  bool filling_ = false;                      // an awaitInput is reading
  std::shared_ptr<async::Event> fill_done_;  // set when that read ends
};

}  // namespace ferni::lib::tls
