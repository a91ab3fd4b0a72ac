// The resolver's own dial: a connected UDP socket per query, or a TCP
// stream.
#include <netinet/in.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <vector>

#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/dns/resolver.h"
#include "lib/net/host_port.h"
#include "lib/net/listener.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::dns {

namespace asio = boost::asio;

namespace {

// The system's message with its first ASCII letter lowered, so that it reads on after a colon:
// "Connection refused" becomes "connection refused". Two capitals in a row are taken for an
// abbreviation and left alone.
std::string reason(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] += 'a' - 'A';
  return m;
}

// A connected datagram socket as a Conn: a Write is one datagram, a
// ReadSome one datagram (cut to the buffer's size). The kernel passes on
// only datagrams from the connected address.
class UDPConn final : public net::Conn {
 public:
  // The socket must be connected already: reads and writes below name no peer. remote is only
  // text, for errors and RemoteAddr().
  UDPConn(asio::ip::udp::socket socket, std::string remote) : socket_(std::move(socket)), remote_(std::move(remote)) {}
  ~UDPConn() override { Close(); }

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // as_tuple hands errors back as values, so a failed receive becomes an Error with the peer's
    // address in it. An empty datagram is a success with n == 0, not the end of a stream.
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return net::SocketError("read udp", remote_, ec);
    co_return n;
  }
  async::Task<Error> Write(std::span<const std::span<const char>> data) override {
    // All pieces go out in one gathered send and form one datagram, so a caller must pass a whole
    // message in one Write.
    std::vector<asio::const_buffer> bufs;
    for (const auto& d : data) bufs.emplace_back(d.data(), d.size());
    auto [ec, n] = co_await socket_.async_send(bufs, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return net::SocketError("write udp", remote_, ec);
    co_return Error();
  }
  using Conn::Write;
  // UDP has no half-close, so there is nothing to do and nothing that can fail.
  async::Task<Error> CloseWrite() override { co_return Error(); }
  void Close() override {
    boost::system::error_code ec;
    // The open check makes a second Close harmless; the destructor calls it again after an
    // explicit one. Errors of closing are dropped.
    if (socket_.is_open()) socket_.close(ec);
  }
  std::string LocalAddr() const override {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    return ec ? std::string() : net::EndpointString(ep);
  }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return socket_.get_executor(); }

 private:
  mutable asio::ip::udp::socket socket_;  // get_executor() is not const
  std::string remote_;
};

// The server's addresses: the literal, or what the system resolves the
// name to (a server given by name is rare, and cannot be asked about itself).
async::Task<Result<std::vector<asio::ip::address>>> addressesOf(async::Ctx ctx, const std::string& network,
                                                                const std::string& host) {
  // The last character decides: "udp4" admits only IPv4, "tcp6" only IPv6, and plain "udp" both.
  const bool only4 = network.ends_with('4'), only6 = network.ends_with('6');
  std::vector<asio::ip::address> out;
  boost::system::error_code ec;
  // A literal address is tried first, so that it needs no system lookup.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out.push_back(literal);
  } else {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await async::WithCtx(ctx, [&](auto token) {
      // The service is left empty because only the addresses are used; DialDefault adds the port
      // itself.
      return resolver.async_resolve(host, "", asio::as_tuple(token));
    });
    if (rec) {
      // Checked before rec is reported: once ctx has ended, the caller should see the cancellation
      // and not the resolver's aborted operation.
      if (ctx.Done()) co_return async::CancelError(ctx);
      co_return Errorf("dial %s: lookup %s: %s", network, host, reason(rec));
    }
    for (const auto& e : results) out.push_back(e.endpoint().address());
  }
  // Applies to literals too: "::1" dialled over "udp4" ends in the error below. After it, a
  // successful result holds at least one address.
  std::erase_if(out, [&](const asio::ip::address& a) { return (only4 && !a.is_v4()) || (only6 && !a.is_v6()); });
  if (out.empty()) co_return Errorf("dial %s: lookup %s: no suitable address found", network, host);
  co_return out;
}

}  // namespace

// Network name and port are checked before any lookup starts. Only the first suitable address is
// tried; there is no fallback to the next one.
async::Task<Result<net::ConnPtr>> DialDefault(async::Ctx ctx, std::string network, std::string address) {
  const bool udp = network == "udp" || network == "udp4" || network == "udp6";
  const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  if (!udp && !tcp) co_return Errorf("dial %s %s: unknown network %s", network, address, network);
  Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp) co_return Errorf("dial %s %s: %w", network, address, hp.error());
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(hp->port, &used);
    // stoul stops at the first character that is not a digit, so used exposes "53x"; "-1" wraps to
    // a huge value and fails the range check. The throw joins stoul's own exceptions (empty or
    // overflowing text) in the one handler below.
    if (used != hp->port.size() || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    co_return Errorf("dial %s %s: invalid port", network, address);
  }
  Result<std::vector<asio::ip::address>> addrs = co_await addressesOf(ctx, network, hp->host);
  if (!addrs) co_return addrs.error();
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::address& ip = addrs->front();
  boost::system::error_code ec;

  if (udp) {
    const asio::ip::udp::endpoint ep(ip, static_cast<unsigned short>(port));
    asio::ip::udp::socket socket(ex);
    // Opening a new socket per query and connecting it gives a fresh port
    // that the kernel draws at random, and filters datagrams from others.
    socket.open(ep.protocol(), ec);
    // Connecting a UDP socket only records the peer in the kernel and sends nothing, so it can be
    // done synchronously, without ctx.
    if (!ec) socket.connect(ep, ec);
    if (ec) co_return Errorf("dial %s %s: %s", network, address, reason(ec));
    co_return net::ConnPtr(std::make_unique<UDPConn>(std::move(socket), net::EndpointString(ep)));
  }

  const asio::ip::tcp::endpoint tep(ip, static_cast<unsigned short>(port));
  // The TCP connection type works on a generic stream socket, which takes generic endpoints; tep
  // stays for the printable address.
  const asio::generic::stream_protocol::endpoint ep(tep);
  net::TcpConn::Socket socket(ex);
  socket.open(asio::generic::stream_protocol(ep.protocol().family(), IPPROTO_TCP), ec);
  if (ec) co_return Errorf("dial %s %s: socket: %s", network, address, reason(ec));
  // The wait for the handshake is the long part of a TCP dial, so it is tied to ctx.
  auto [cec] = co_await async::WithCtx(ctx, [&](auto token) { return socket.async_connect(ep, asio::as_tuple(token)); });
  if (cec) {
    if (ctx.Done()) co_return async::CancelError(ctx);
    co_return Errorf("dial %s %s: connect: %s", network, address, reason(cec));
  }
  co_return net::NewTcpConn(std::move(socket), net::EndpointString(tep));
}

}  // namespace ferni::lib::dns
