// Helpers for the tests of this folder: connected Conn pairs, certificates,
// and running both ends of a handshake.
#pragma once

#include <sys/socket.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <string>
#include <utility>

#include "lib/async/runtime.h"
#include "lib/async/test_util.h"
#include "lib/crypto/test_util.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::tls::testing {

// Two connected ends of a local stream socket.
inline std::pair<net::ConnPtr, net::ConnPtr> ConnPair(const boost::asio::any_io_executor& ex) {
  // A socketpair is connected from the start, so no listener or port is needed. Each Socket below
  // takes over its descriptor.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  using Socket = net::TcpConn::Socket;
  // Must name the same family and type as the socketpair call, since Asio is handed descriptors
  // that already exist.
  const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
  return {net::NewTcpConn(Socket(ex, proto, fds[0]), "server-end"),
          net::NewTcpConn(Socket(ex, proto, fds[1]), "client-end")};
}

inline std::shared_ptr<const CertifiedKey> KeyFor(const crypto::testing::Issued& issued,
                                                  std::vector<crypto::Certificate> intermediates = {}) {
  // The leaf comes first and the intermediates follow in the given order; UseCertifiedKey likewise
  // treats index 0 as the leaf.
  std::vector<crypto::Certificate> chain{issued.cert};
  for (auto& c : intermediates) chain.push_back(std::move(c));
  return *CertifiedKey::New(std::move(chain), issued.key);
}

inline std::shared_ptr<const crypto::CertPool> PoolOf(const crypto::testing::Issued& root) {
  auto pool = std::make_shared<crypto::CertPool>();
  pool->Add(root.cert);
  return pool;
}

// An empty Error means that side succeeded. Both connections are returned even when a handshake
// failed.
struct HandshakeResult {
  Error server_err;
  Error client_err;
  std::unique_ptr<TlsConn> server;
  std::unique_ptr<TlsConn> client;
};

// err and done point into the frame of Handshake, which may return as soon as done is set, so that
// must be the last step.
inline async::Task<void> ServerSide(TlsConn* server, async::Ctx ctx, Error* err, bool* done) {
  *err = co_await server->Handshake(ctx);
  if (*err) server->Close();
  *done = true;
}

// Runs both handshakes concurrently on the calling coroutine's loop. The
// side that fails closes its connection so that the other one ends too.
inline async::Task<HandshakeResult> Handshake(std::shared_ptr<const ServerConfig> server_config,
                                              std::shared_ptr<const ClientConfig> client_config,
                                              std::string server_name = {}, async::Ctx ctx = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = ConnPair(ex);
  HandshakeResult r;
  r.server = std::move(*TlsConn::Server(std::move(a), std::move(server_config)));
  r.client = std::move(*TlsConn::Client(std::move(b), std::move(client_config), std::move(server_name)));
  // The detached ServerSide writes to this flag and to r, so the loop at the end keeps this frame
  // alive until the flag is set. Each post lets other work on the executor run. The flag is a
  // plain bool: both coroutines must run on one thread.
  bool server_done = false;
  TlsConn* server = r.server.get();
  // Each side waits for the other's bytes, so awaiting the server before starting the client would
  // never finish.
  boost::asio::co_spawn(ex, ServerSide(server, ctx, &r.server_err, &server_done), boost::asio::detached);
  r.client_err = co_await r.client->Handshake(ctx);
  if (r.client_err) r.client->Close();
  while (!server_done) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  co_return r;
}

}  // namespace ferni::lib::tls::testing
