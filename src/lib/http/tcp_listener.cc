/*
 * Opens a listening TCP socket on a literal IP address and hands out its connections to coroutines
 * on any number of event loops. ListenTCP binds the socket and wraps it in a TcpListener, whose
 * Accept calls accept4 directly and, when the queue is empty, waits on an Asio acceptor registered
 * with the caller's loop. Close marks the listener closed and wakes the waiters, but the
 * descriptor itself is released in the destructor, which must not run while an Accept is pending.
 */
#include "lib/http/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "lib/async/asio.h"
#include "lib/base/format.h"
#include "lib/net/socket_open.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::http {

namespace {

namespace asio = boost::asio;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

class TcpListener final : public net::Listener {
 public:
  TcpListener(int fd, int family, std::string addr) : fd_(fd), family_(family) { addr_ = {"tcp", std::move(addr)}; }
  ~TcpListener() override {
    acceptors_.clear();
    ::close(fd_);
  }

  // Takes a pending connection at once when there is one, so that a caller
  // accepting in a loop drains the queue without a trip through its event
  // loop per connection; waits for readiness only when the queue is empty.
  async::Task<Result<net::AcceptedConn>> Accept() override {
    auto ex = co_await asio::this_coro::executor;
    asio::io_context* loop = net::IoContextOf(ex);
    if (!loop) co_return Error("accept: not on an event loop");
    // Kept across rounds of the loop, so one call takes the lock and looks up its acceptor at most
    // once.
    Acceptor* waiter = nullptr;
    for (;;) {
      if (closed_) co_return closedError();
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        const asio::generic::stream_protocol protocol(ss.ss_family, IPPROTO_TCP);
        net::AcceptedConn conn{net::AcceptedSocket(loop->get_executor()),
                               net::StreamEndpoint(&ss, len, protocol.protocol())};
        async::ErrorCode ec;
        ec = net::AssignOwnNonBlocking(conn.socket, protocol, fd, false);
        // On failure the descriptor has not passed to the socket and is closed here.
        if (ec) {
          ::close(fd);
          co_return net::SocketError("accept", addr_.address, ec);
        }
        co_return conn;
      }
      // Saved before another call can overwrite errno.
      const int err = errno;
      // An interrupted call, or a peer that gave up while queued, says nothing about the listener,
      // so the next connection is tried.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK)
        co_return net::SocketError("accept", addr_.address, async::ErrorCode(err, boost::system::system_category()));
      if (!waiter) {
        auto registered = waiterFor(ex);
        if (!registered.ok()) co_return registered.error();
        waiter = *registered;
      }
      // Readiness is only a hint: an Accept on another loop may take the connection first, and
      // then accept4 reports EAGAIN and this waits again.
      auto [ec] = co_await waiter->async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      // Tested before ec so that a wait cancelled by Close reports a closed listener, not an
      // aborted operation.
      if (closed_) co_return closedError();
      if (ec) co_return net::SocketError("accept", addr_.address, ec);
    }
  }

  const net::SocketAddress& Addr() const override { return addr_; }

  Error Close() override {
    // The exchange lets one caller do the shutdown; later calls return success.
    if (closed_.exchange(true)) return {};
    // Wakes every pending accept, on every loop.
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard lock(mu_);
    for (auto& [key, acceptor] : acceptors_) {
      // The acceptor may outlive the listener until its loop runs this.
      asio::post(acceptor->get_executor(), [a = acceptor] {
        async::ErrorCode ec;
        a->cancel(ec);
      });
    }
    return {};
  }

 private:
  static Error closedError() { return Error("accept: use of closed network connection"); }

  // The listening socket as registered with the loop of ex, for waiting on
  // it there (registered on first use).
  Result<Acceptor*> waiterFor(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    // Keyed by the address of the execution context, so Accepts on the same loop share one
    // acceptor.
    auto& slot = acceptors_[&asio::query(ex, asio::execution::context)];
    if (!slot) {
      auto acceptor = std::make_shared<Acceptor>(ex);
      async::ErrorCode ec;
      // The acceptor owns a duplicate, so destroying it leaves fd_ open.
      acceptor->assign(asio::generic::stream_protocol(family_, IPPROTO_TCP), ::dup(fd_), ec);
      // The slot stays empty, so a later Accept tries again.
      if (ec) return net::SocketError("listen", addr_.address, ec);
      slot = std::move(acceptor);
    }
    // Stays valid after the lock is released, because entries are removed only in the destructor.
    return slot.get();
  }

  int fd_;
  int family_;
  net::SocketAddress addr_;
  std::atomic<bool> closed_{false};
  // Guards acceptors_, which Accepts on different loops and Close may use at once.
  std::mutex mu_;
  std::unordered_map<const void*, std::shared_ptr<Acceptor>> acceptors_;
};

}  // namespace

Result<std::unique_ptr<net::Listener>> ListenTCP(std::string_view address, int backlog) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". The
  // brackets are then removed, as inet_pton does not accept them.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp %s: missing port in address", std::string(address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  const int port_num = std::atoi(port.c_str());
  // An address such as ":8080" listens on the IPv4 interfaces only.
  if (host.empty()) host = "0.0.0.0";
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port_num));
    len = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port_num));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return Errorf("listen tcp %s: not an IP address", std::string(address));
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErrorFromErrno("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    // Built before close, which may change errno.
    Error err = SysErrorFromErrno(Sprintf("listen tcp %s", std::string(address)));
    ::close(fd);
    return err;
  }
  // Asks for the address actually bound, so that after a request for port 0 Addr() reports the
  // port the kernel chose.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return std::unique_ptr<net::Listener>(
      new TcpListener(fd, family, net::EndpointString(reinterpret_cast<sockaddr*>(&bound), blen)));
}

}  // namespace ferni::lib::http
