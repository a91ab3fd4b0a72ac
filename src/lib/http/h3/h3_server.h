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

namespace detail {
class Endpoint;
}

class H3Server : public std::enable_shared_from_this<H3Server> {
 public:
  // Requests go to http's handler (with its logger, limits and base
  // context); certificates come from tls.
  static std::shared_ptr<H3Server> New(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls,
                                       H3Options options);
  ~H3Server();

  // Opens a UDP socket on host:port (host "" for every address) and serves
  // QUIC on it on ex's loop. Returns the bound port.
  Result<int> Listen(const boost::asio::any_io_executor& ex, std::string_view host, int port);
  // The Alt-Svc value for the ports served ("" when none).
  std::string AltSvc() const;
  // Graceful shutdown: GOAWAY to every connection, no new ones; returns
  // once all connections have ended, or closes the rest when ctx ends first
  // (and returns its error).
  async::Task<Error> Shutdown(async::Ctx ctx);
  // Closes every endpoint and connection at once.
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
  std::shared_ptr<Server> http_;
  std::shared_ptr<const tls::ServerConfig> tls_;
  H3Options opts_;
  std::atomic<std::size_t> conns_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<detail::Endpoint>> endpoints_;
  std::vector<int> ports_;
  std::string alt_svc_;
};

}  // namespace ferni::lib::http::h3
