// A Conn over a connected stream socket (TCP or a local socket): the bytes go
// to the socket unchanged, so NativeHandle gives its descriptor.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/net/conn.h"
#include "lib/net/direct_read.h"

namespace ferni::lib::net {

// Optional capability of a Conn whose readiness can be awaited without a
// buffer: an idle connection then holds no read buffer while it waits.
class ReadinessWaiter {
 public:
  virtual ~ReadinessWaiter() = default;
  // Completes once bytes (or the end of the stream) can be read;
  // ErrCanceled() when the wait was cancelled.
  virtual async::Task<Error> WaitReadable() = 0;
  // WaitReadable that ends early, failing, when `cut` is emitted (and only
  // then), as Conn::ReadSomeUntilCut does for reads.
  virtual async::Task<Error> WaitReadableUntilCut(boost::asio::cancellation_slot cut) = 0;
  // Completes once the socket accepts more bytes.
  virtual async::Task<Error> WaitWritable() = 0;
  // Calls fn (on the connection's loop) once bytes can be read, or with the
  // error that ended the wait; no coroutine is kept meanwhile.
  virtual void OnReadable(std::function<void(Error)> fn) = 0;
};

// The peer of a connected local socket made by the caller, whose own end is
// unnamed: the connection then asks the socket for neither address.
struct LocalPeer {
  std::string address;
};

template <class SocketT>
class BasicTcpConn final : public Conn, public ReadinessWaiter, public DirectReader {
 public:
  using Socket = SocketT;

  // Takes the socket; sets TCP_NODELAY when it is a TCP socket. `remote` is
  // the peer's address text when the caller knows it ("" asks the socket).
  explicit BasicTcpConn(Socket socket, std::string remote = {});
  BasicTcpConn(Socket socket, LocalPeer peer) : socket_(std::move(socket)), remote_(std::move(peer.address)) {}
  ~BasicTcpConn() override;

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override;
  async::Task<Error> Write(std::span<const std::span<const char>> data) override;
  async::Task<Result<std::size_t>> ReadSomeUntilCut(std::span<char> buf, boost::asio::cancellation_slot cut) override;
  async::Task<Error> WriteUntilCut(std::span<const std::span<const char>> data,
                                   boost::asio::cancellation_slot cut) override;
  using Conn::Write;
  Result<std::size_t> TryRead(std::span<char> buf) override;
  Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows = false) override;
  bool CanSplice() const override { return !closed_; }
  Result<std::size_t> TrySpliceToPipe(int pipe_wr, std::size_t max) override;
  Result<std::size_t> TrySpliceFromPipe(int pipe_rd, std::size_t n, bool more_follows = false) override;
  async::Task<Error> CloseWrite() override;
  void Close() override;

  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  boost::asio::any_io_executor Executor() const override;
  int NativeHandle() const override;
  bool InputPending() const override;

  async::Task<Error> WaitReadable() override;
  async::Task<Error> WaitReadableUntilCut(boost::asio::cancellation_slot cut) override;
  async::Task<Error> WaitWritable() override;
  void OnReadable(std::function<void(Error)> fn) override;

  // With TCP_INQ: the kernel says, on each read, how much is left (a FIN
  // counts), and an empty socket is reported to the event loop.
  bool EnableDrainHints(bool all_reads) override;
  async::Task<Result<std::size_t>> ReadSomeNotingDrain(std::span<char> buf) override;

  void StartRead(std::span<char> buf, bool noting_drain, DirectReadHandler handler) override;

  Socket& socket() { return socket_; }


 private:
  // cut: the slot that cancels the read, else the awaiting task's.
  async::Task<Result<std::size_t>> readSome(std::span<char> buf, bool noting_drain,
                                            std::optional<boost::asio::cancellation_slot> cut);
  // A read's start: whether it notes a drain (drain), or its result when it
  // was tried at once.
  std::optional<Result<std::size_t>> beginRead(std::span<char> buf, bool noting_drain, bool& drain);
  // The socket's read, completing into handler.
  template <class Handler>
  void startRead(std::span<char> buf, bool drain, std::optional<boost::asio::cancellation_slot> cut,
                 Handler&& handler);
  // Starts a readiness wait that completes into handler(error_code, ...).
  template <class Handler>
  void startReadableWait(Handler&& handler);
  async::Task<Error> waitReadable(std::optional<boost::asio::cancellation_slot> cut);
  // Splice on a socket in blocking mode would wait in the kernel: the first
  // splice puts the socket in non-blocking mode (asio's own operations
  // expect that anyway).
  void makeNonBlocking();

  Socket socket_;
  std::string remote_;
  std::string local_;
  bool closed_ = false;
  bool drain_hints_ = false;       // TCP_INQ on
  bool drain_all_ = false;         // and for every read
  bool after_drain_read_ = false;  // no plain read or TryRead since one that noted a drain
  bool loop_read_ended_ = false;   // a read by the loop met the end or an error
};

// Over a socket with any executor.
using TcpConn = BasicTcpConn<boost::asio::generic::stream_protocol::socket>;
// Over a socket bound to its io_context's own executor type: smaller than a
// type-erased executor in the socket and in every pending operation, which
// adds up over many idle connections.
using IoContextTcpConn =
    BasicTcpConn<boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol,
                                                  boost::asio::io_context::executor_type>>;

// Makes a Conn of a connected socket: an IoContextTcpConn when the socket's
// executor is an io_context's (the runtime's loops are), else a TcpConn.
ConnPtr NewTcpConn(TcpConn::Socket socket, std::string remote = {});

// The error of socket operations, "<op> <remote>: <reason>"; a closed or
// reset peer reads as ErrEOF().
Error SocketError(std::string_view op, std::string_view remote, const boost::system::error_code& ec);

}  // namespace ferni::lib::net
