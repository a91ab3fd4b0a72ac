#include "lib/http/client/transport.h"

#include <mutex>

#include "lib/async/with_ctx.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/client/client_gzip.h"
#include "lib/http/client/client_h1_conn.h"
#include "lib/http/client/client_preread_conn.h"
#include "lib/http/client/pooled_round_trip.h"
#include "lib/http/h1/h1_parser.h"
#include "lib/http/h1/h1_wire.h"
#include "lib/http/h2/h2_client_conn.h"
#include "lib/net/host_port.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http {

namespace {

// Limit of a proxy's answer to CONNECT.
constexpr std::size_t kMaxConnectResponse = 64 * 1024;

std::string_view defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

namespace detail {

const async::Key<std::shared_ptr<const ClientRequestOptions>> kRequestOptionsKey("http.client_request_options");

std::shared_ptr<const ClientRequestOptions> InheritedOptions(const async::Ctx& parent,
                                                             std::shared_ptr<const ClientRequestOptions> options) {
  // The informational hook only observes: options set over outer ones keep
  // the outer hook unless they bring their own.
  if (options && !options->got_1xx) {
    const ClientRequestOptions* outer = ClientRequestOptionsOf(parent);
    if (outer && outer->got_1xx) {
      auto merged = std::make_shared<ClientRequestOptions>(*options);
      merged->got_1xx = outer->got_1xx;
      options = std::move(merged);
    }
  }
  return options;
}

}  // namespace detail

async::Ctx WithClientRequestOptions(const async::Ctx& parent, std::shared_ptr<const ClientRequestOptions> options) {
  return async::WithValue(parent, detail::kRequestOptionsKey, detail::InheritedOptions(parent, std::move(options)));
}

const ClientRequestOptions* ClientRequestOptionsOf(const async::Ctx& ctx) {
  const auto* p = ctx.Value(detail::kRequestOptionsKey);
  return p ? p->get() : nullptr;
}

// Where one request goes, and how.
struct Transport::Route {
  // Views into the request's URL, which outlives the round trip.
  std::string_view scheme;
  std::string_view host;  // without brackets
  // The pool's key: scheme "://" hostport, then what else keeps
  // connections apart.
  std::string key;
  std::size_t hostport_end = 0;
  // Set only when a forward proxy carries the request.
  struct Proxy {
    URL url;
    std::string hostport;
    Header auth;  // Proxy-Authorization, when the proxy URL has credentials
  };
  std::unique_ptr<Proxy> proxy;
  const ClientRequestOptions* opts = nullptr;

  // "host:port" of the origin.
  std::string_view hostport() const {
    const std::size_t from = scheme.size() + 3;
    return std::string_view(key).substr(from, hostport_end - from);
  }
  bool useProxy() const { return proxy != nullptr; }
  bool tlsOrigin() const { return scheme == "https"; }
};

Transport::Transport(TransportOptions options)
    : options_(std::move(options)),
      pool_(TransportPoolLimits(options_.disable_keep_alives, options_.max_idle_conns_per_host,
                                options_.max_idle_conns, options_.max_conns_per_host, options_.idle_conn_timeout)) {
  // HTTP/2 connections come from the h2 client, which registers itself once.
  static std::once_flag h2_registered;
  std::call_once(h2_registered, RegisterH2Client);
}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() { pool_.CloseIdle(); }

Result<std::shared_ptr<const tls::ClientConfig>> Transport::tlsConfig(bool h1_only) {
  std::lock_guard lock(tls_mu_);
  auto& slot = h1_only ? tls_h1_config_ : tls_config_;
  if (slot) return slot;
  tls::ClientSettings settings = options_.tls;
  settings.alpn_protocols.clear();
  const bool h2 = options_.h2 && !h1_only && FindClientProtocol("h2");
  if (h2) settings.alpn_protocols.emplace_back("h2");
  if (options_.h1 || h1_only || !h2) settings.alpn_protocols.emplace_back("http/1.1");
  auto made = tls::ClientConfig::New(std::move(settings));
  if (!made.ok()) return made.error();
  slot = std::move(*made);
  return slot;
}

async::Task<Result<net::ConnPtr>> Transport::dialTcp(const async::Ctx& ctx, const Route& route,
                                                     const std::string& address) {
  // (Arguments are named: this compiler mishandles class temporaries
  // passed to coroutines.)
  const std::string network = "tcp";
  if (route.opts && route.opts->dial) co_return co_await route.opts->dial(ctx, network, address);
  if (options_.dial) co_return co_await options_.dial(ctx, network, address);
  co_return co_await DialStream(ctx, network, address, options_.dialer);
}

namespace {

// Sends CONNECT and reads the proxy's answer.
async::Task<Result<net::ConnPtr>> connectExchange(net::ConnPtr conn, std::string request, std::string target) {
  if (Error err = co_await conn->Write(std::span<const char>(request))) co_return Errorf("proxyconnect tcp: %w", err);
  std::string in;
  H1HeadScanner scanner(H1HeadScanner::Kind::kResponse);
  H1Limits limits;
  limits.max_header_bytes = kMaxConnectResponse;
  char buf[4096];
  H1HeadScanner::State st;
  while ((st = scanner.Scan(in, limits)) == H1HeadScanner::State::kIncomplete) {
    Result<std::size_t> n = co_await conn->ReadSome(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) co_return Error("proxyconnect tcp: proxy closed the connection before answering");
      co_return Errorf("proxyconnect tcp: %w", n.error());
    }
    in.append(buf, *n);
  }
  if (st == H1HeadScanner::State::kError)
    co_return Errorf("proxyconnect tcp: malformed response: %s", std::string(scanner.Error().message));
  H1ResponseHead head;
  H1ResponseFraming framing;
  if (H1Error err = ParseResponseHead(std::string_view(in).substr(0, scanner.HeadSize()), limits, "CONNECT", head,
                                      framing))
    co_return Errorf("proxyconnect tcp: malformed response: %s", std::string(err.message));
  if (head.status_code < 200 || head.status_code > 299)
    co_return Errorf("proxyconnect tcp: proxy refused CONNECT to %s: %s", target, head.status);
  in.erase(0, scanner.HeadSize());
  co_return detail::PrereadConn::Wrap(std::move(conn), std::move(in));
}

}  // namespace

async::Task<Result<net::ConnPtr>> Transport::connectTunnel(async::Ctx ctx, const Route& route, net::ConnPtr conn) {
  const std::string hostport(route.hostport());
  std::string request = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
  for (const Header::Field& f : options_.proxy_connect_header.Fields())
    if (!f.placeholder && ValidHeaderFieldName(f.name) && ValidHeaderFieldValue(f.value))
      detail::appendFieldLine(request, f.name, f.value);
  for (const Header::Field& f : route.proxy->auth.Fields()) detail::appendFieldLine(request, f.name, f.value);
  request += "\r\n";
  Result<net::ConnPtr> tunnel = Error("proxyconnect tcp: canceled");
  try {
    tunnel = co_await async::WithCtx(ctx, connectExchange(std::move(conn), std::move(request), hostport));
  } catch (const boost::system::system_error&) {
    tunnel = Errorf("proxyconnect tcp: %w", async::CancelError(ctx));
  }
  if (!tunnel.ok() && ctx.Done() && !Is(tunnel.error(), ctx.Err()))
    co_return Errorf("proxyconnect tcp: %w", async::CancelError(ctx));
  co_return tunnel;
}

async::Task<Result<ClientConnPtr>> Transport::dial(async::Ctx ctx, const Route& route) {
  const bool h1_only = route.opts && route.opts->tls_h1_only;
  net::ConnPtr conn;
  std::shared_ptr<const tls::ConnectionState> tls_state;

  auto handshake = [&](net::ConnPtr plain, std::string server_name,
                       bool alpn_h1_only) -> async::Task<Result<std::unique_ptr<tls::TlsConn>>> {
    auto cfg = tlsConfig(alpn_h1_only);
    if (!cfg.ok()) co_return cfg.error();
    auto tc = tls::TlsConn::Client(std::move(plain), *cfg, std::move(server_name));
    if (!tc.ok()) co_return tc.error();
    async::Ctx hs_ctx = ctx;
    async::CancelFunc cancel;
    if (options_.tls_handshake_timeout > Duration())
      std::tie(hs_ctx, cancel) = async::WithTimeout(ctx, options_.tls_handshake_timeout.ToChrono());
    Error err = co_await (*tc)->Handshake(hs_ctx);
    const bool timed_out = err && !ctx.Done() && hs_ctx.Done();
    cancel();
    if (err) {
      (*tc)->Close();
      if (timed_out) co_return Error::Wrap("http: TLS handshake timeout", err);
      co_return err;
    }
    co_return std::move(*tc);
  };

  if (route.tlsOrigin() && !route.useProxy() && options_.dial_tls) {
    const std::string network = "tcp";
    const std::string target(route.hostport());
    Result<net::ConnPtr> made = co_await options_.dial_tls(ctx, network, target);
    if (!made.ok()) co_return made.error();
    conn = std::move(*made);
    if (auto* tc = dynamic_cast<tls::TlsConn*>(conn.get()))
      tls_state = std::make_shared<tls::ConnectionState>(tc->State());
  } else {
    const std::string target = route.useProxy() ? route.proxy->hostport : std::string(route.hostport());
    Result<net::ConnPtr> made = co_await dialTcp(ctx, route, target);
    if (!made.ok()) {
      if (route.useProxy()) co_return Errorf("proxyconnect tcp: %w", made.error());
      co_return made.error();
    }
    conn = std::move(*made);
    if (route.useProxy() && route.proxy->url.scheme == "https") {
      std::string proxy_name(route.proxy->url.Hostname());
      auto tc = co_await handshake(std::move(conn), std::move(proxy_name), true);
      if (!tc.ok()) co_return Errorf("proxyconnect tcp: %w", tc.error());
      conn = std::move(*tc);
    }
    if (route.tlsOrigin()) {
      if (route.useProxy()) {
        Result<net::ConnPtr> tunnel = co_await connectTunnel(ctx, route, std::move(conn));
        if (!tunnel.ok()) co_return tunnel.error();
        conn = std::move(*tunnel);
      }
      std::string server_name;
      if (route.opts && !route.opts->tls_server_name.empty()) {
        server_name = route.opts->tls_server_name;
      } else if (options_.tls.server_name.empty()) {
        server_name = std::string(route.host);
      }
      auto tc = co_await handshake(std::move(conn), std::move(server_name), h1_only);
      if (!tc.ok()) co_return tc.error();
      tls_state = std::make_shared<tls::ConnectionState>((*tc)->State());
      conn = std::move(*tc);
    }
  }

  const bool h2 = tls_state && tls_state->negotiated_protocol == "h2";
  const bool h2c = !route.tlsOrigin() && options_.h2c && !route.useProxy() && !h1_only;
  if (h2 || h2c) {
    ClientProtocolFactory factory = FindClientProtocol(h2 ? "h2" : "h2c");
    if (!factory) co_return Errorf("http: %s is not available in this build", h2 ? "HTTP/2" : "h2c");
    ClientConnSetup setup;
    setup.conn = std::move(conn);
    setup.tls = tls_state;
    setup.max_response_header_bytes = options_.max_response_header_bytes;
    setup.idle_timeout = options_.idle_conn_timeout.ToChrono();
    co_return co_await factory(ctx, std::move(setup));
  }
  if (route.tlsOrigin() && !options_.h1 && !h1_only)
    co_return Error("http: server did not negotiate HTTP/2 and HTTP/1.1 is off");
  detail::H1ClientOptions h1;
  h1.keep_alive = !options_.disable_keep_alives;
  h1.read_buffer_size = options_.read_buffer_size;
  h1.write_buffer_size = options_.write_buffer_size;
  co_return std::make_shared<detail::H1ClientConn>(std::move(conn), std::move(tls_state), h1);
}

Error Transport::route(const Request& req, Route& route) const {
  if (req.url.scheme != "http" && req.url.scheme != "https")
    return Errorf("unsupported protocol scheme %q", req.url.scheme);
  if (req.url.host.empty()) return Error("http: no Host in request URL");
  route.scheme = req.url.scheme;
  route.host = req.url.Hostname();
  std::string_view port = req.url.Port();
  if (port.empty()) port = defaultPort(route.scheme);
  route.opts = ClientRequestOptionsOf(req.Context());
  if (options_.proxy) {
    Result<URL> proxy = options_.proxy(req);
    if (!proxy.ok()) return proxy.error();
    if (!proxy->host.empty()) {
      route.proxy = std::make_unique<Route::Proxy>();
      URL& url = route.proxy->url;
      url = std::move(*proxy);
      if (url.scheme.empty()) url.scheme = "http";
      if (url.scheme != "http" && url.scheme != "https")
        return Errorf("proxy: unsupported proxy scheme %q", url.scheme);
      std::string_view pport = url.Port();
      route.proxy->hostport = net::JoinHostPort(url.Hostname(), pport.empty() ? defaultPort(url.scheme) : pport);
      if (url.user) {
        std::string cred = url.user->username + ":" + url.user->password;
        route.proxy->auth.Set("Proxy-Authorization", "Basic " + kBase64Std.Encode(cred));
      }
    }
  }
  // The key begins with scheme "://" hostport, which hostport() reads back.
  std::string& key = route.key;
  key.append(route.scheme);
  key += "://";
  net::AppendHostPort(key, route.host, port);
  route.hostport_end = key.size();
  if (route.useProxy()) {
    key += "|proxy=";
    key += route.proxy->url.String();
  }
  if (route.opts) {
    if (route.opts->tls_h1_only) key += "|h1";
    if (!route.opts->tls_server_name.empty()) {
      key += "|sni=";
      key += route.opts->tls_server_name;
    }
    if (!route.opts->conn_key.empty()) {
      key += "|";
      key += route.opts->conn_key;
    }
  }
  return {};
}

// What a pooled round trip needs of a route, owning it.
struct Transport::RouteTarget {
  Transport* transport;
  Route route;
  std::string_view key() const { return route.key; }
  async::Task<Result<ClientConnPtr>> Dial(async::Ctx c) { return transport->dial(std::move(c), route); }
};

// Not a coroutine: the route is worked out by plain code and handed to the
// pooled round trip, whose frame keeps it.
async::Task<Result<ResponsePtr>> Transport::RoundTrip(Request& req) {
  Route route;
  if (Error err = this->route(req, route)) return FailedRoundTrip(std::move(err));
  ExchangeOptions xo =
      TransportExchangeOptions(req, route.opts, options_.response_header_timeout, options_.expect_continue_timeout,
                               options_.max_response_header_bytes, options_.disable_compression);
  xo.absolute_form = route.useProxy() && !route.tlsOrigin();
  // (The proxy's part is on the heap: the pointer outlives the move below.)
  if (xo.absolute_form && !route.proxy->auth.Empty()) xo.proxy_header = &route.proxy->auth;
  return PooledRoundTrip(pool_, req, RouteTarget{this, std::move(route)}, xo);
}

}  // namespace ferni::lib::http
