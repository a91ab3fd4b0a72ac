#include "lib/http/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "lib/async/asio.h"
#include "lib/base/format.h"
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

  async::Task<Result<net::AcceptedConn>> Accept() override {
    if (closed_) co_return Error("accept: use of closed network connection");
    auto ex = co_await asio::this_coro::executor;
    Acceptor* acceptor = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& slot = acceptors_[&asio::query(ex, asio::execution::context)];
      if (!slot) {
        slot = std::make_shared<Acceptor>(ex);
        async::ErrorCode ec;
        slot->assign(asio::generic::stream_protocol(family_, IPPROTO_TCP), ::dup(fd_), ec);
        if (ec) co_return net::SocketError("listen", addr_.address, ec);
      }
      acceptor = slot.get();
    }
    asio::generic::stream_protocol::socket socket(ex);
    net::StreamEndpoint remote;
    auto [ec] = co_await acceptor->async_accept(socket, remote, asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return Error("accept: use of closed network connection");
    if (ec) co_return net::SocketError("accept", addr_.address, ec);
    co_return net::AcceptedConn{std::move(socket), remote};
  }

  const net::SocketAddress& Addr() const override { return addr_; }

  Error Close() override {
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
  int fd_;
  int family_;
  net::SocketAddress addr_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::unordered_map<const void*, std::shared_ptr<Acceptor>> acceptors_;
};

}  // namespace

Result<std::unique_ptr<net::Listener>> ListenTCP(std::string_view address, int backlog) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp %s: missing port in address", std::string(address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  const int port_num = std::atoi(port.c_str());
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
    Error err = SysErrorFromErrno(Sprintf("listen tcp %s", std::string(address)));
    ::close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return std::unique_ptr<net::Listener>(
      new TcpListener(fd, family, net::EndpointString(reinterpret_cast<sockaddr*>(&bound), blen)));
}

}  // namespace ferni::lib::http
