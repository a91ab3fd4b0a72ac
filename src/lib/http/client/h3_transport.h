// The HTTP/3 client transport: requests over pooled QUIC connections, many
// at once on each, one pool per transport. One transport serves any number
// of requests at once, from every loop; a request is served on its calling
// coroutine's loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_response.h"
#include "lib/http/client/h3_client_conn.h"
#include "lib/http/client/pool.h"
#include "lib/http/request.h"
#include "lib/tls/client_config.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {

// Where a request's connection goes.
struct H3Target {
  // "host:port" to reach; empty: the URL's host and port (443 by default).
  std::string address;
  // The TLS server name; empty: the settings' name, else the URL's host.
  std::string server_name;
};

struct H3TransportOptions {
  // ALPN is always "h3"; the rest as for TCP (see H3ClientContext).
  tls::ClientSettings tls;
  // Limit of resolving and the QUIC handshake together; zero: none but the
  // request's.
  Duration dial_timeout = kSecond * 30;
  // Limit of the handshake alone; zero: 10 s.
  Duration handshake_timeout = kSecond * 10;
  // Picks the target per request; empty: the URL's.
  std::function<Result<H3Target>(const Request& req)> target;

  bool disable_keep_alives = false;
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 2;
  int max_conns_per_host = 0;
  Duration idle_conn_timeout = kSecond * 90;

  Duration response_header_timeout{};
  Duration expect_continue_timeout = kSecond;
  std::size_t max_response_header_bytes = 1 << 20;
  bool disable_compression = false;
  // Never send requests as early data on resumed connections.
  bool disable_early_data = false;
};

class H3Transport {
 public:
  static Result<std::shared_ptr<H3Transport>> New(H3TransportOptions options);
  ~H3Transport();
  H3Transport(const H3Transport&) = delete;
  H3Transport& operator=(const H3Transport&) = delete;

  // Sends req ("https" URL) and returns the response once its head arrived;
  // as Transport::RoundTrip.
  async::Task<Result<ResponsePtr>> RoundTrip(Request& req);

  void CloseIdleConnections();
  // Refuses new round trips and closes the idle connections; busy ones
  // close after their exchanges.
  void Close();

  const H3TransportOptions& Options() const { return options_; }
  ConnPool& Pool() { return pool_; }

 private:
  H3Transport(H3TransportOptions options, std::shared_ptr<H3ClientContext> context);
  struct PoolTarget;
  async::Task<Result<ClientConnPtr>> dial(async::Ctx ctx, std::string address, std::string server_name);

  H3TransportOptions options_;
  std::shared_ptr<H3ClientContext> context_;
  ConnPool pool_;
  std::atomic<bool> closed_{false};
};

// Resolves "host:port" for a UDP network ("udp", "udp4", "udp6"): a host
// written in brackets prefers an IPv6 address, any other an IPv4 one, else
// the first found. Service names are allowed for the port.
async::Task<Result<std::pair<sockaddr_storage, socklen_t>>> ResolveUDPAddr(async::Ctx ctx, std::string network,
                                                                          std::string address);

}  // namespace ferni::lib::http
