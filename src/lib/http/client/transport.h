// The client transport: sends one request and returns its response, over
// pooled connections (HTTP/1.1; HTTP/2 by ALPN or with prior knowledge when
// a protocol is registered, see client_conn.h), directly or through a
// forward proxy. One transport serves any number of requests at once, from
// every loop; a request is served on its calling coroutine's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_conn.h"
#include "lib/http/client/client_response.h"
#include "lib/http/client/pool.h"
#include "lib/http/client/transport_dial.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "lib/net/conn.h"
#include "lib/tls/client_config.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {

// Opens a stream connection on the calling coroutine's loop; see
// DialStream for the networks and the error texts.
using DialFunc =
    std::function<async::Task<Result<net::ConnPtr>>(async::Ctx ctx, std::string network, std::string address)>;

// The forward proxy of a request: a URL ("http://proxy:3128",
// "https://user:pass@proxy"), or one with an empty host for none. An error
// fails the request.
using ProxyFunc = std::function<Result<URL>(const Request& req)>;

// Settings of one request, carried in its context (WithClientRequestOptions).
struct ClientRequestOptions {
  // Dials this request's new connections instead of the transport's dialer
  // (given the network and address the transport would dial: the origin's,
  // or the proxy's). Connections it makes are pooled apart from others
  // only by conn_key.
  DialFunc dial;
  // Informational responses, as they arrive. Options set over these in an
  // inner context keep this hook unless they set their own.
  InformationalFunc got_1xx;
  // TLS: the server name to send and verify instead of the transport's (or
  // the URL's host), and whether to offer HTTP/1.1 only.
  std::string tls_server_name;
  bool tls_h1_only = false;
  // Keeps pooled connections apart that differ by what the dial function
  // does (the socket it picks, a header it sends first).
  std::string conn_key;
};

async::Ctx WithClientRequestOptions(const async::Ctx& parent, std::shared_ptr<const ClientRequestOptions> options);
// The same, with value under key in the same link.
template <class T>
async::Ctx WithClientRequestOptions(const async::Ctx& parent, std::shared_ptr<const ClientRequestOptions> options,
                                    const async::Key<T>& key, T value);
const ClientRequestOptions* ClientRequestOptionsOf(const async::Ctx& ctx);

namespace detail {
extern const async::Key<std::shared_ptr<const ClientRequestOptions>> kRequestOptionsKey;
// options, keeping the informational hook of the options in parent when
// they bring none of their own.
std::shared_ptr<const ClientRequestOptions> InheritedOptions(const async::Ctx& parent,
                                                             std::shared_ptr<const ClientRequestOptions> options);
}  // namespace detail

template <class T>
async::Ctx WithClientRequestOptions(const async::Ctx& parent, std::shared_ptr<const ClientRequestOptions> options,
                                    const async::Key<T>& key, T value) {
  return async::WithValues(parent, detail::kRequestOptionsKey, detail::InheritedOptions(parent, std::move(options)),
                           key, std::move(value));
}

struct TransportOptions {
  // Opens connections; empty: DialStream with the dialer settings below.
  DialFunc dial;
  DialerOptions dialer{kSecond * 30, kSecond * 30, {}};

  // TLS for "https" URLs. The transport sets the ALPN protocols itself (and
  // the server name per connection when this has none).
  tls::ClientSettings tls;
  // Zero: no limit.
  Duration tls_handshake_timeout = kSecond * 10;
  // Opens TLS connections (dial and handshake, e.g. after a header that
  // must precede the handshake) instead of dial followed by the
  // transport's own handshake. The result must be a tls::TlsConn (its
  // state is read for ALPN), or a plain Conn taken as HTTP/1.1.
  DialFunc dial_tls;

  // Forward proxy per request; empty: none.
  ProxyFunc proxy;
  // Sent with CONNECT requests to proxies.
  Header proxy_connect_header;

  // HTTP/1.1 (over TLS and in the clear), HTTP/2 over TLS by ALPN "h2", and
  // cleartext HTTP/2 with prior knowledge ("h2c": used for every "http"
  // request instead of HTTP/1.1). HTTP/2 needs its protocol registered.
  bool h1 = true;
  bool h2 = true;
  bool h2c = false;

  // Connection reuse.
  bool disable_keep_alives = false;
  int max_idle_conns = 100;          // in all; zero: no limit
  int max_idle_conns_per_host = 2;   // per host, over every loop; zero: 2
  int max_conns_per_host = 0;        // zero: no limit
  Duration idle_conn_timeout = kSecond * 90;  // zero: none

  // Exchanges (see ExchangeOptions).
  Duration response_header_timeout{};
  Duration expect_continue_timeout = kSecond;
  std::size_t max_response_header_bytes = 1 << 20;
  // HTTP/1.1 connections: the most bytes one read takes into the
  // connection's buffer, and the pieces the request body is written in.
  // Zero: defaults; kept within 512 bytes and 16 MiB.
  std::size_t read_buffer_size = 0;
  std::size_t write_buffer_size = 0;
  // Ask for gzip and decode it transparently (unless the request asks for
  // an encoding or a range itself).
  bool disable_compression = false;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  // Closes the idle connections; busy ones close after their exchanges.
  // Round trips still waiting for their response head must have ended.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req (its URL absolute: "http" or "https") and returns the response
  // once its head arrived. req.Context() bounds the whole exchange, body
  // reading included; req and its body must stay valid until the response
  // body has ended (read to its end or closed). A reused connection found
  // closed before it answered is retried on another one when the request
  // can be sent again (no body, and a method without side effects or an
  // Idempotency-Key).
  async::Task<Result<ResponsePtr>> RoundTrip(Request& req);

  // Closes the idle connections now (from any thread).
  void CloseIdleConnections();

  const TransportOptions& Options() const { return options_; }
  ConnPool& Pool() { return pool_; }

 private:
  struct Route;
  struct RouteTarget;
  // Where the request goes: checks its URL and fills route.
  Error route(const Request& req, Route& route) const;
  async::Task<Result<ClientConnPtr>> dial(async::Ctx ctx, const Route& route);
  async::Task<Result<net::ConnPtr>> dialTcp(const async::Ctx& ctx, const Route& route, const std::string& address);
  async::Task<Result<net::ConnPtr>> connectTunnel(async::Ctx ctx, const Route& route, net::ConnPtr conn);
  Result<std::shared_ptr<const tls::ClientConfig>> tlsConfig(bool h1_only);

  TransportOptions options_;
  ConnPool pool_;
  std::mutex tls_mu_;
  std::shared_ptr<const tls::ClientConfig> tls_config_;     // ALPN for every protocol on
  std::shared_ptr<const tls::ClientConfig> tls_h1_config_;  // ALPN "http/1.1" only
};

// The proxy function of the environment: HTTPS_PROXY for "https" requests,
// HTTP_PROXY for "http" ones (or their lower-case forms), except for hosts
// that NO_PROXY lists (comma-separated names, ".suffix"es, IPs, CIDR
// ranges, each optionally with a port; "*" for all) and for loopback
// hosts. The variables are read once, at the first call.
ProxyFunc ProxyFromEnvironment();

// The same rules over given values instead of the environment's. Both
// give an empty function when no proxy is set at all.
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};
ProxyFunc ProxyFromSettings(const ProxySettings& settings);

}  // namespace ferni::lib::http
