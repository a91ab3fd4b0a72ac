// The HTTP/3 server: QUIC endpoints on UDP sockets (ngtcp2 with GnuTLS),
// HTTP/3 framing (nghttp3), and each request stream served through the
// same handler and request/response-writer model as HTTP/1 and HTTP/2.
// An endpoint and every connection on it live on one event loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/server.h"
#include "lib/time/duration.h"

namespace ferni::lib::tls {
class ServerConfig;
}

namespace ferni::lib::http::h3 {

struct H3Options {
  // Bound of a request head (field section size); 0: 1 MiB.
  std::size_t max_header_bytes = 0;
  // A connection without traffic for this long is closed; 0: 30 s.
  Duration idle_timeout{};
  // Request streams a client may have open at once.
  std::size_t max_streams = 100;
  // Connections one endpoint serves at once; more are not accepted.
  std::size_t max_conns = 10000;
};

struct QuicEndpointOptions {
  // Whether clients may send requests in 0-RTT data on resumed sessions.
  bool allow_0rtt = true;
  // New handshakes started without address validation: a burst, then so
  // many per second; beyond that clients are sent a Retry first.
  double retry_burst = 1000;
  double retry_rate = 1000;
};

namespace detail {
class Endpoint;
}

class H3Server;

// A QUIC endpoint: one UDP socket, its connections and their routing.
// Successive servers (configurations) take turns on it, so that a reload
// keeps the socket: handshakes go to the active server, the first attached
// until it is detached; each connection stays with the server that
// accepted it until it ends.
class QuicEndpoint {
 public:
  // Serves QUIC on a bound UDP socket (duplicated: the caller keeps fd) on
  // ex's loop.
  static Result<std::shared_ptr<QuicEndpoint>> New(const boost::asio::any_io_executor& ex, int fd,
                                                   QuicEndpointOptions options);
  // Opens a UDP socket on host:port (host "" for every address).
  static Result<std::shared_ptr<QuicEndpoint>> Open(const boost::asio::any_io_executor& ex, std::string_view host,
                                                    int port, QuicEndpointOptions options);
  ~QuicEndpoint();

  // Adds srv (it becomes active only when no server is); returns how many
  // servers use the endpoint now.
  std::size_t Attach(std::shared_ptr<H3Server> srv);
  // Withdraws srv: it gets no new connections; another becomes active.
  void Detach(const H3Server* srv);
  // Ends every connection and closes the socket.
  void Close();
  int Port() const;
  // The server new handshakes go to.
  std::shared_ptr<H3Server> Active() const;
  // Retry packets sent so far.
  uint64_t RetriesSent() const;
  const std::shared_ptr<detail::Endpoint>& Impl() const { return ep_; }

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::Endpoint> ep) : ep_(std::move(ep)) {}
  std::shared_ptr<detail::Endpoint> ep_;
};

class H3Server : public std::enable_shared_from_this<H3Server> {
 public:
  // Requests go to http's handler (with its logger, limits and base
  // context); certificates come from tls.
  static std::shared_ptr<H3Server> New(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls,
                                       H3Options options);
  ~H3Server();

  // Opens a UDP socket on host:port (host "" for every address) and serves
  // QUIC on it on ex's loop, alone. Returns the bound port.
  Result<int> Listen(const boost::asio::any_io_executor& ex, std::string_view host, int port,
                     QuicEndpointOptions options = {});
  // Serves on a shared endpoint (attaching to it); returns how many servers
  // use it now.
  std::size_t Serve(std::shared_ptr<QuicEndpoint> ep);
  // The Alt-Svc value for the ports served ("" when none). Read on every
  // response of the other protocols, so without a lock: the view lives as
  // long as the server.
  std::string_view AltSvc() const;
  // Graceful shutdown: detached from every endpoint (no new connections),
  // GOAWAY to every connection of this server; returns
  // once all connections have ended, or closes the rest when ctx ends first
  // (and returns its error).
  async::Task<Error> Shutdown(async::Ctx ctx);
  // Ends this server's connections at once and detaches it; closes the
  // endpoints it opened itself.
  void Close();
  // Connections being served.
  std::size_t ActiveConns() const { return conns_.load(); }

  // Internal to the endpoints.
  Server& HTTP() const { return *http_; }
  const std::shared_ptr<const tls::ServerConfig>& TLS() const { return tls_; }
  const H3Options& Options() const { return opts_; }
  std::atomic<std::size_t>& ConnCount() { return conns_; }

 private:
  H3Server(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls, H3Options options);
  std::size_t serve(std::shared_ptr<QuicEndpoint> ep, bool owned);
  std::shared_ptr<Server> http_;
  std::shared_ptr<const tls::ServerConfig> tls_;
  H3Options opts_;
  std::atomic<std::size_t> conns_{0};
  mutable std::mutex mu_;
  struct Served {
    std::shared_ptr<QuicEndpoint> ep;
    bool owned;  // opened by Listen: closed with the server
  };
  std::vector<Served> endpoints_;
  std::vector<int> ports_;
  // Every value published (the ports only grow, a few times at start), so a
  // reader's view stays valid; the latest is the current one.
  std::vector<std::unique_ptr<const std::string>> alt_svc_values_;
  std::atomic<const std::string*> alt_svc_{nullptr};
};

}  // namespace ferni::lib::http::h3
