/*
 * Carries HTTPS requests over pooled QUIC connections. RoundTrip checks the URL, settles the
 * address and TLS name, and hands them with a pool key to PooledRoundTrip. When a new connection
 * is wanted, PoolTarget::Dial leads to dial, which resolves the host and runs DialH3 within one
 * time limit. The connections share the transport's H3ClientContext, and with it the TLS settings
 * and session tickets.
 */
#include "lib/http/client/h3_transport.h"

#include <cstring>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "lib/async/asio.h"
#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/http/client/pooled_round_trip.h"
#include "lib/http/client/transport.h"
#include "lib/net/host_port.h"

namespace ferni::lib::http {

namespace asio = boost::asio;

async::Task<Result<std::pair<sockaddr_storage, socklen_t>>> ResolveUDPAddr(async::Ctx ctx, std::string network,
                                                                          std::string address) {
  Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await async::WithCtx(
      ctx, [&](auto token) { return resolver.async_resolve(hp->host, hp->port, asio::as_tuple(token)); });
  if (ec) {
    // A cancelled or expired context also surfaces as a lookup error, so the context's own reason
    // is reported first.
    if (ctx.Done()) co_return async::CancelError(ctx);
    co_return Errorf("lookup %s: %s", hp->host, ec.message());
  }
  // Brackets matter for plain "udp" only: "[::1]:443" prefers IPv6, while "localhost:443" prefers
  // IPv4 and takes IPv6 if nothing else was found.
  const bool want6 = (network == "udp" && address.find('[') != std::string::npos) || network == "udp6";
  std::optional<asio::ip::udp::endpoint> pick, first;
  for (const auto& r : results) {
    const asio::ip::udp::endpoint ep = r.endpoint();
    if (network == "udp4" && !ep.address().is_v4()) continue;
    if (network == "udp6" && !ep.address().is_v6()) continue;
    if (!first) first = ep;
    if (!pick && ep.address().is_v6() == want6) pick = ep;
  }
  if (!pick) pick = first;
  // Reached when the network rules out every result, as with "udp4" for a host that has only IPv6
  // addresses.
  if (!pick) co_return Errorf("lookup %s: no suitable address found", hp->host);
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, pick->data(), pick->size());
  out.second = static_cast<socklen_t>(pick->size());
  co_return out;
}

Result<std::shared_ptr<H3Transport>> H3Transport::New(H3TransportOptions options) {
  // The context gets a copy of the TLS settings, because options is moved into the transport
  // afterwards and RoundTrip still reads its server name.
  auto context = H3ClientContext::New(options.tls);
  if (!context.ok()) return context.error();
  return std::shared_ptr<H3Transport>(new H3Transport(std::move(options), std::move(*context)));
}

// pool_ takes its limits from the member options_, not from the moved parameter, which relies on
// options_ being declared first.
H3Transport::H3Transport(H3TransportOptions options, std::shared_ptr<H3ClientContext> context)
    : options_(std::move(options)),
      context_(std::move(context)),
      pool_(TransportPoolLimits(options_.disable_keep_alives, options_.max_idle_conns_per_host,
                                options_.max_idle_conns, options_.max_conns_per_host, options_.idle_conn_timeout)) {}

H3Transport::~H3Transport() = default;

void H3Transport::CloseIdleConnections() { pool_.CloseIdle(); }

void H3Transport::Close() {
  // Set before the idle connections go, so that later round trips are refused. Those already past
  // the check in RoundTrip carry on.
  closed_ = true;
  pool_.CloseIdle();
}

async::Task<Result<ClientConnPtr>> H3Transport::dial(async::Ctx ctx, std::string address, std::string server_name) {
  async::CancelFunc cancel;
  // The new context covers both steps: with 30 s allowed and 4 s spent on the lookup, 26 s remain
  // for DialH3.
  if (options_.dial_timeout > Duration()) std::tie(ctx, cancel) = async::WithTimeout(ctx, options_.dial_timeout.ToChrono());
  auto resolved = co_await ResolveUDPAddr(ctx, "udp", address);
  Result<ClientConnPtr> out = ClientConnPtr();
  if (!resolved.ok()) {
    out = Errorf("dial udp %s: %w", address, resolved.error());
  } else {
    H3DialOptions o;
    o.context = context_;
    o.server_name = std::move(server_name);
    o.remote = resolved->first;
    o.remote_len = resolved->second;
    // Zero stands for the default of 1 MiB.
    o.max_response_header_bytes = options_.max_response_header_bytes ? options_.max_response_header_bytes : 1 << 20;
    o.handshake_timeout = options_.handshake_timeout.ToChrono();
    o.early_data = !options_.disable_early_data;
    out = co_await DialH3(ctx, std::move(o));
  }
  cancel();
  co_return out;
}

// What a pooled round trip needs of a target, owning it.
struct H3Transport::PoolTarget {
  // A plain pointer, so the transport must outlive its running round trips.
  H3Transport* transport;
  H3Target target;
  std::string pool_key;
  std::string_view key() const { return pool_key; }
  async::Task<Result<ClientConnPtr>> Dial(async::Ctx c) {
    return transport->dial(std::move(c), target.address, target.server_name);
  }
};

// Not a coroutine: the pooled round trip's frame keeps the target.
async::Task<Result<ResponsePtr>> H3Transport::RoundTrip(Request& req) {
  if (closed_) return FailedRoundTrip(Error("http3: transport closed"));
  if (req.url.scheme != "https")
    return FailedRoundTrip(Errorf("http3: unsupported protocol scheme %q", req.url.scheme));
  if (req.url.host.empty()) return FailedRoundTrip(Error("http: no Host in request URL"));

  H3Target target;
  // The callback may fill in just one of the two fields; the steps below complete the other.
  if (options_.target) {
    Result<H3Target> t = options_.target(req);
    if (!t.ok()) return FailedRoundTrip(t.error());
    target = std::move(*t);
  }
  if (target.address.empty()) {
    std::string_view port = req.url.Port();
    target.address = net::JoinHostPort(req.url.Hostname(), port.empty() ? std::string_view("443") : port);
  }
  // A name in the settings leaves this one empty. That name is the same for the whole transport,
  // so the key need not carry it.
  if (target.server_name.empty() && options_.tls.server_name.empty()) target.server_name = req.url.Hostname();
  // Both parts count, since one address reached under two TLS names needs two connections:
  // "example.com:443|example.com" is one such key.
  std::string key = target.address + "|" + target.server_name;

  const ExchangeOptions xo =
      TransportExchangeOptions(req, ClientRequestOptionsOf(req.Context()), options_.response_header_timeout,
                               options_.expect_continue_timeout, options_.max_response_header_bytes,
                               options_.disable_compression);
  return PooledRoundTrip(pool_, req, PoolTarget{this, std::move(target), std::move(key)}, xo);
}

}  // namespace ferni::lib::http
