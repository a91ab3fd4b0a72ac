#include "lib/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <vector>

#include <boost/asio/write.hpp>

#include "lib/async/asio.h"
#include "lib/net/listener.h"

namespace ferni::lib::net {

namespace asio = boost::asio;

Error SocketError(std::string_view op, std::string_view remote, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF();
  std::string msg(op);
  if (!remote.empty()) {
    msg += ' ';
    msg += remote;
  }
  msg += ": ";
  msg += ec.message();
  return Error::WithPayload(std::move(msg), SysErrorPayload(ec.category() == boost::system::system_category()
                                                                ? ec.value()
                                                                : 0));
}

TcpConn::TcpConn(Socket socket, std::string remote) : socket_(std::move(socket)), remote_(std::move(remote)) {
  const int family = socket_.is_open() ? socket_.local_endpoint().protocol().family() : AF_UNSPEC;
  if (family == AF_INET || family == AF_INET6) {
    int one = 1;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (remote_.empty() && socket_.is_open()) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointString(ep);
  }
}

TcpConn::~TcpConn() { Close(); }

async::Task<Result<std::size_t>> TcpConn::ReadSome(std::span<char> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SocketError("read", remote_, ec);
  co_return n;
}

async::Task<Error> TcpConn::Write(std::span<const std::span<const char>> data) {
  constexpr std::size_t kInline = 16;
  std::array<asio::const_buffer, kInline> inline_bufs;
  std::vector<asio::const_buffer> heap_bufs;
  std::span<asio::const_buffer> bufs;
  if (data.size() <= kInline) {
    for (std::size_t i = 0; i < data.size(); ++i) inline_bufs[i] = asio::const_buffer(data[i].data(), data[i].size());
    bufs = std::span<asio::const_buffer>(inline_bufs.data(), data.size());
  } else {
    heap_bufs.reserve(data.size());
    for (const auto& d : data) heap_bufs.emplace_back(d.data(), d.size());
    bufs = heap_bufs;
  }
  auto [ec, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return SocketError("write", remote_, ec);
  co_return Error();
}

async::Task<Error> TcpConn::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return SocketError("shutdown", remote_, ec);
  co_return Error();
}

void TcpConn::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string TcpConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : EndpointString(ep);
}

std::string TcpConn::RemoteAddr() const { return remote_; }

boost::asio::any_io_executor TcpConn::Executor() const { return const_cast<Socket&>(socket_).get_executor(); }

int TcpConn::NativeHandle() const { return closed_ ? -1 : const_cast<Socket&>(socket_).native_handle(); }

async::Task<Error> TcpConn::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SocketError("read", remote_, ec);
  co_return Error();
}

async::Task<Error> TcpConn::WaitWritable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SocketError("write", remote_, ec);
  co_return Error();
}

void TcpConn::OnReadable(std::function<void(Error)> fn) {
  socket_.async_wait(Socket::wait_read, [remote = remote_, fn = std::move(fn)](const boost::system::error_code& ec) {
    fn(ec ? SocketError("read", remote, ec) : Error());
  });
}

ConnPtr NewTcpConn(TcpConn::Socket socket, std::string remote) {
  return std::make_unique<TcpConn>(std::move(socket), std::move(remote));
}

}  // namespace ferni::lib::net
