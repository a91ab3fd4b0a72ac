// A Conn over a connected stream socket (TCP or a local socket): the bytes go
// to the socket unchanged, so NativeHandle gives its descriptor.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <functional>
#include <memory>
#include <string>

#include "lib/net/conn.h"

namespace ferni::lib::net {

// Optional capability of a Conn whose readiness can be awaited without a
// buffer: an idle connection then holds no read buffer while it waits.
class ReadinessWaiter {
 public:
  virtual ~ReadinessWaiter() = default;
  // Completes once bytes (or the end of the stream) can be read.
  virtual async::Task<Error> WaitReadable() = 0;
  // Completes once the socket accepts more bytes.
  virtual async::Task<Error> WaitWritable() = 0;
  // Calls fn (on the connection's loop) once bytes can be read, or with the
  // error that ended the wait; no coroutine is kept meanwhile.
  virtual void OnReadable(std::function<void(Error)> fn) = 0;
};

class TcpConn final : public Conn, public ReadinessWaiter {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Takes the socket; sets TCP_NODELAY when it is a TCP socket. `remote` is
  // the peer's address text when the caller knows it ("" asks the socket).
  explicit TcpConn(Socket socket, std::string remote = {});
  ~TcpConn() override;

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override;
  async::Task<Error> Write(std::span<const std::span<const char>> data) override;
  using Conn::Write;
  async::Task<Error> CloseWrite() override;
  void Close() override;

  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  boost::asio::any_io_executor Executor() const override;
  int NativeHandle() const override;

  async::Task<Error> WaitReadable() override;
  async::Task<Error> WaitWritable() override;
  void OnReadable(std::function<void(Error)> fn) override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::string remote_;
  bool closed_ = false;
};

// Makes a TcpConn of an accepted socket.
ConnPtr NewTcpConn(TcpConn::Socket socket, std::string remote = {});

// The error of socket operations, "<op> <remote>: <reason>"; a closed or
// reset peer reads as ErrEOF().
Error SocketError(std::string_view op, std::string_view remote, const boost::system::error_code& ec);

}  // namespace ferni::lib::net
