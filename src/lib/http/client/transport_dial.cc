#include "lib/http/client/transport_dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "lib/async/event.h"
#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/net/host_port.h"
#include "lib/net/listener.h"
#include "lib/net/socket_open.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::http {

namespace asio = boost::asio;

namespace {

using GenericEndpoint = asio::generic::stream_protocol::endpoint;

// The error of a dial cut short by its context.
Error endedError(std::string_view network, std::string_view address, const async::Ctx& ctx) {
  Error cause = async::CancelError(ctx);
  if (Is(cause, ErrDeadlineExceeded()))
    return Error::Wrap(Sprintf("dial %s %s: i/o timeout", network, address), cause);
  return Error::Wrap(Sprintf("dial %s %s: operation was canceled", network, address), cause);
}

// System error texts as our messages write them: "connection refused".
std::string reason(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] += 'a' - 'A';
  return m;
}

void setKeepAlive(int fd, Duration interval) {
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(interval.ToChrono()).count());
  if (secs < 1) secs = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<GenericEndpoint> localEndpoint(std::string_view local) {
  std::string host(local), port = "0";
  if (auto hp = net::SplitHostPort(local); hp.ok()) {
    host = hp->host;
    port = hp->port.empty() ? "0" : hp->port;
  } else if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Errorf("invalid local address %q", std::string(local));
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    return Errorf("invalid local address %q", std::string(local));
  }
  if (p > 65535) return Errorf("invalid local address %q", std::string(local));
  return GenericEndpoint(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(p)));
}

template <class Conn>
async::Task<Result<net::ConnPtr>> connectWith(typename Conn::Socket socket, async::Ctx ctx, const GenericEndpoint& ep,
                                             int protocol, std::string_view network, std::string_view address,
                                             const DialerOptions& opts) {
  boost::system::error_code ec = net::OpenNonBlocking(socket, ep.protocol().family(), protocol, false);
  if (ec) co_return Errorf("dial %s %s: socket: %s", std::string(network), std::string(address), reason(ec));
  if (!opts.local_address.empty() && protocol != 0) {
    Result<GenericEndpoint> local = localEndpoint(opts.local_address);
    if (!local.ok()) co_return Errorf("dial %s %s: %w", std::string(network), std::string(address), local.error());
    socket.bind(*local, ec);
    if (ec) co_return Errorf("dial %s %s: bind: %s", std::string(network), std::string(address), reason(ec));
  }
  auto [cec] = co_await async::WithCtx(ctx, [&](auto token) { return socket.async_connect(ep, asio::as_tuple(token)); });
  if (cec) {
    if (ctx.Done()) co_return endedError(network, address, ctx);
    co_return Error::WithPayload(Sprintf("dial %s %s: connect: %s", network, address, reason(cec)),
                                 SysErrorPayload(cec.category() == boost::system::system_category() ? cec.value() : 0));
  }
  if (protocol != 0 && opts.keep_alive > Duration()) setKeepAlive(socket.native_handle(), opts.keep_alive);
  co_return std::make_unique<Conn>(std::move(socket), net::EndpointString(ep));
}

async::Task<Result<net::ConnPtr>> connectTo(async::Ctx ctx, const GenericEndpoint& ep, int protocol,
                                           std::string_view network, std::string_view address,
                                           const DialerOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  // Made on the loop's own executor type from the start: moving a connected
  // socket there later costs a deregistration and more system calls.
  if (asio::io_context* io = net::IoContextOf(ex)) {
    co_return co_await connectWith<net::IoContextTcpConn>(net::IoContextTcpConn::Socket(io->get_executor()), ctx, ep,
                                                          protocol, network, address, opts);
  }
  co_return co_await connectWith<net::TcpConn>(net::TcpConn::Socket(ex), ctx, ep, protocol, network, address, opts);
}

// Tries the addresses in turn; the first connection, else the first error.
async::Task<Result<net::ConnPtr>> dialInTurn(async::Ctx ctx, std::vector<asio::ip::tcp::endpoint> endpoints,
                                             std::string network, const DialerOptions& opts) {
  Error first;
  for (const auto& ep : endpoints) {
    const std::string text = net::EndpointString(ep);
    Result<net::ConnPtr> conn = co_await connectTo(ctx, GenericEndpoint(ep), IPPROTO_TCP, network, text, opts);
    if (conn.ok()) co_return conn;
    if (!first) first = conn.error();
    if (ctx.Done()) break;
  }
  co_return first;
}

// The attempts of both address families racing (RFC 6555): the first
// family's start at once, the other's after the fallback delay or as soon
// as the first family has failed.
struct Race {
  std::optional<Result<net::ConnPtr>> results[2];
  bool started[2] = {false, false};
  std::shared_ptr<async::Event> changed = std::make_shared<async::Event>();

  bool finished(int i) const { return !started[i] || results[i].has_value(); }
  // Waits for the next result; the event is renewed once it has fired.
  std::shared_ptr<async::Event> next() {
    if (changed->IsSet()) changed = std::make_shared<async::Event>();
    return changed;
  }
};

async::Task<void> raceFamily(async::Ctx ctx, std::vector<asio::ip::tcp::endpoint> endpoints, std::string network,
                             const DialerOptions& opts, std::shared_ptr<Race> race, int slot) {
  Result<net::ConnPtr> r = co_await dialInTurn(ctx, std::move(endpoints), std::move(network), opts);
  race->results[slot] = std::move(r);
  race->changed->Set();
}

async::Task<Result<net::ConnPtr>> dialRacing(async::Ctx ctx, std::vector<asio::ip::tcp::endpoint> primary,
                                             std::vector<asio::ip::tcp::endpoint> fallback, std::string network,
                                             const DialerOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  async::Ctx race_ctx;
  async::CancelFunc cancel_race;
  std::tie(race_ctx, cancel_race) = async::WithCancel(ctx);
  auto race = std::make_shared<Race>();
  auto start = [&](int slot, std::vector<asio::ip::tcp::endpoint>& eps) {
    race->started[slot] = true;
    asio::co_spawn(ex, raceFamily(race_ctx, std::move(eps), network, opts, race, slot), asio::detached);
  };
  auto winner = [&]() -> int {
    for (int i = 0; i < 2; i++)
      if (race->results[i] && race->results[i]->ok()) return i;
    return -1;
  };
  const Duration delay = opts.fallback_delay > Duration() ? opts.fallback_delay : kDefaultFallbackDelay;
  start(0, primary);
  for (;;) {
    if (winner() >= 0) break;
    if (!race->started[1] && !ctx.Done()) {
      if (race->results[0]) {  // the first family failed before the delay
        start(1, fallback);
        continue;
      }
      auto changed = race->next();
      auto [delay_ctx, cancel_delay] = async::WithTimeout(ctx, delay.ToChrono());
      (void)co_await changed->Wait(delay_ctx);
      cancel_delay();
      if (!race->results[0] && !ctx.Done()) start(1, fallback);
      continue;
    }
    if (race->finished(0) && race->finished(1)) break;
    co_await race->next()->Wait();
  }
  // The loser stops, and ends before the options it reads go away; a
  // connection it made meanwhile is dropped.
  cancel_race();
  while (!race->finished(0) || !race->finished(1)) co_await race->next()->Wait();
  const int w = winner();
  if (w >= 0) co_return std::move(*race->results[w]);
  co_return std::move(*race->results[0]);
}

}  // namespace

async::Task<Result<net::ConnPtr>> DialStream(async::Ctx ctx, std::string network, std::string address,
                                            const DialerOptions& opts) {
  async::CancelFunc cancel;
  if (opts.timeout > Duration()) std::tie(ctx, cancel) = async::WithTimeout(ctx, opts.timeout.ToChrono());
  struct CancelOnExit {
    async::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  if (ctx.Done()) co_return endedError(network, address, ctx);

  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof sa.sun_path)
      co_return Errorf("dial unix %s: invalid socket path", address);
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    const GenericEndpoint ep(&sa, offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1));
    co_return co_await connectTo(ctx, ep, 0, network, address, opts);
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return Errorf("dial %s %s: unknown network %s", network, address, network);

  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) co_return Errorf("dial %s %s: %w", network, address, hp.error());
  auto& [host, port] = *hp;
  // A port is a number up to 65535 (the system's lookup would take 65536
  // for 0).
  unsigned port_number = 0;
  const char* const port_last = port.data() + port.size();
  const auto [port_end, port_ec] = std::from_chars(port.data(), port_last, port_number);
  if (port.empty() || port_ec != std::errc() || port_end != port_last || port_number > 65535)
    co_return Errorf("dial %s %s: unknown port", network, address);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    // An address needs no lookup: the system's would run on a thread of its
    // own, two thread switches per connection.
    endpoints.emplace_back(literal, static_cast<unsigned short>(port_number));
  } else if (opts.lookup && !host.empty()) {
    // The caller's resolver for names.
    Result<std::vector<std::string>> ips = co_await opts.lookup(ctx, network, host);
    if (!ips) {
      if (ctx.Done()) co_return endedError(network, address, ctx);
      co_return Errorf("dial %s: %w", network, ips.error());
    }
    for (const std::string& ip : *ips) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(ip, ec);
      if (!ec) endpoints.emplace_back(a, static_cast<unsigned short>(port_number));
    }
  } else {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await async::WithCtx(ctx, [&resolver, &host = host, &port = port](auto token) {
      return resolver.async_resolve(host, port, asio::ip::tcp::resolver::numeric_service, asio::as_tuple(token));
    });
    if (ec) {
      if (ctx.Done()) co_return endedError(network, address, ctx);
      const bool unknown = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
                           ec == asio::error::no_data;
      if (ec == asio::error::service_not_found) co_return Errorf("dial %s %s: unknown port", network, address);
      co_return Errorf("dial %s: lookup %s: %s", network, host, unknown ? std::string("no such host") : reason(ec));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  std::erase_if(endpoints, [&](const asio::ip::tcp::endpoint& ep) {
    return (network == "tcp4" && !ep.address().is_v4()) || (network == "tcp6" && !ep.address().is_v6());
  });
  if (endpoints.empty()) co_return Errorf("dial %s: lookup %s: no suitable address found", network, host);
  if (opts.fallback_delay >= Duration()) {
    // The other family, when there is one, becomes the fallback.
    std::vector<asio::ip::tcp::endpoint> primary, fallback;
    const bool v6_first = endpoints.front().address().is_v6();
    for (auto& ep : endpoints) (ep.address().is_v6() == v6_first ? primary : fallback).push_back(ep);
    if (!fallback.empty())
      co_return co_await dialRacing(ctx, std::move(primary), std::move(fallback), network, opts);
  }
  co_return co_await dialInTurn(ctx, std::move(endpoints), network, opts);
}

}  // namespace ferni::lib::http
