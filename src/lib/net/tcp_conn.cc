#include "lib/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "lib/async/asio.h"
#include "lib/async/runtime.h"
#include "lib/net/drain_aware_read.h"
#include "lib/net/listener.h"
#include "lib/net/plain_syscall.h"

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

template <class S>
BasicTcpConn<S>::BasicTcpConn(Socket socket, std::string remote) : socket_(std::move(socket)), remote_(std::move(remote)) {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  const int family = ec ? AF_UNSPEC : local.protocol().family();
  // Asked once: callers read the local address on every request.
  if (!ec) local_ = EndpointString(local);
  if (family == AF_INET || family == AF_INET6) {
    int one = 1;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (remote_.empty() && socket_.is_open()) {
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointString(ep);
  }
}

template <class S>
BasicTcpConn<S>::~BasicTcpConn() { Close(); }

template <class S>
bool BasicTcpConn<S>::EnableDrainHints(bool all_reads) {
  if (!drain_hints_) {
    int one = 1;
    drain_hints_ = ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
  }
  drain_all_ = drain_hints_ && all_reads;
  return drain_hints_;
}

namespace {

// The event loops run their reactor without per-socket locks, so a loop's
// thread must only start waits on its own sockets. The sanitizer build
// checks it: a wait started on another loop's socket would corrupt that
// loop's reactor without a trace.
template <class Socket>
void checkOwnLoop([[maybe_unused]] Socket& socket) {
#if defined(__SANITIZE_ADDRESS__)
  async::Loop* here = async::Loop::Current();
  if (here != nullptr && &here->IoContext() != &asio::query(socket.get_executor(), asio::execution::context)) {
    std::fprintf(stderr, "socket of another event loop used on loop %zu\n", here->Index());
    std::abort();
  }
#endif
}

async::Task<Result<std::size_t>> readDone(Result<std::size_t> n) { co_return n; }

// A read's completion as the awaiting coroutine takes it: the count, or the
// error made from the socket's code. It runs on the socket's executor and
// resumes the coroutine there when that is the coroutine's loop too (always,
// but for a coroutine that reads another loop's socket, which goes through
// its own executor instead).
template <class Handler>
struct ReadCompletion {
  using HandlerExecutor = asio::associated_executor_t<Handler>;
  ReadCompletion(Handler h, asio::cancellation_slot s, const std::string* r, bool* ended,
                 const asio::execution_context* socket)
      : handler(std::move(h)), slot(s), remote(r), read_ended(ended), socket_context(socket) {
    // The coroutine's own loop is kept running while the read waits, as it
    // would be for a completion that went through its executor.
    const HandlerExecutor ex = asio::get_associated_executor(handler);
    if (&asio::query(ex, asio::execution::context) != socket_context)
      work.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
  }
  Handler handler;
  // The slot lives here rather than in a binder around this: a binder would
  // name an executor of its own, and the loop would then count the read as
  // outstanding work of that executor, two atomic operations each way.
  asio::cancellation_slot slot;
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  const std::string* remote;
  bool* read_ended;
  const asio::execution_context* socket_context;
  std::optional<HandlerExecutor> work;
  void operator()(const boost::system::error_code& ec, std::size_t n) {
    Result<std::size_t> result = std::size_t{0};
    if (ec) {
      if (ec != asio::error::operation_aborted) *read_ended = true;
      result = SocketError("read", *remote, ec);
    } else {
      result = n;
    }
    if (!work) {
      std::move(handler)(std::move(result));
      return;
    }
    asio::dispatch(*work, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    work.reset();
  }
};

}  // namespace

template <class S>
std::optional<Result<std::size_t>> BasicTcpConn<S>::beginRead(std::span<char> buf, bool noting_drain, bool& drain) {
  drain = noting_drain && drain_hints_;
  if (drain) {
    after_drain_read_ = true;
  } else if (after_drain_read_ && !buf.empty()) {
    // The loop may take the socket for empty and wait without trying;
    // a reset that came in with the last bytes would then not be seen.
    Result<std::size_t> now = TryRead(buf);
    if (!now.ok() || *now > 0) return now;
  }
  checkOwnLoop(socket_);
  return std::nullopt;
}

template <class S>
template <class Handler>
void BasicTcpConn<S>::startRead(std::span<char> buf, bool drain, std::optional<asio::cancellation_slot> cut,
                                Handler&& handler) {
  // Cancelled as the awaiting task is, or by the cut when one is given.
  const asio::cancellation_slot slot = cut ? *cut : asio::get_associated_cancellation_slot(handler);
  ReadCompletion<std::decay_t<Handler>> done{std::move(handler), slot, &remote_, &loop_read_ended_,
                                             &asio::query(socket_.get_executor(), asio::execution::context)};
  if (drain) {
    socket_.async_read_some(DrainAwareBuffer(buf.data(), buf.size()), std::move(done));
  } else {
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(done));
  }
}

template <class S>
async::Task<Result<std::size_t>> BasicTcpConn<S>::readSome(std::span<char> buf, bool noting_drain,
                                                           std::optional<asio::cancellation_slot> cut) {
  bool drain = false;
  if (std::optional<Result<std::size_t>> now = beginRead(buf, noting_drain, drain)) {
    return readDone(std::move(*now));
  }
  // Started without a coroutine of its own: the operation's completion
  // turns the socket's code into the result. (The initiation runs when the
  // caller awaits: it holds copies, nothing of this call.)
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::size_t>)>(
      [this, buf, drain, cut](auto handler) { startRead(buf, drain, cut, std::move(handler)); }, asio::use_awaitable);
}

template <class S>
void BasicTcpConn<S>::StartRead(std::span<char> buf, bool noting_drain, DirectReadHandler handler) {
  bool drain = false;
  if (std::optional<Result<std::size_t>> now = beginRead(buf, noting_drain || drain_all_, drain)) {
    // (Resumed from the loop, not from inside the awaiting task's start.)
    const asio::any_io_executor ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(*now)]() mutable { std::move(h)(std::move(r)); });
    return;
  }
  startRead(buf, drain, std::nullopt, std::move(handler));
}

template <class S>
async::Task<Result<std::size_t>> BasicTcpConn<S>::ReadSome(std::span<char> buf) {
  return readSome(buf, drain_all_, std::nullopt);
}

template <class S>
async::Task<Result<std::size_t>> BasicTcpConn<S>::ReadSomeNotingDrain(std::span<char> buf) {
  return readSome(buf, true, std::nullopt);
}

template <class S>
async::Task<Result<std::size_t>> BasicTcpConn<S>::ReadSomeUntilCut(std::span<char> buf, asio::cancellation_slot cut) {
  return readSome(buf, drain_all_, cut);
}

namespace {

// The gathered pieces as buffers: inline for the usual few.
struct GatherBuffers {
  static constexpr std::size_t kInline = 16;
  std::array<asio::const_buffer, kInline> inline_bufs;
  std::vector<asio::const_buffer> heap_bufs;
  std::span<asio::const_buffer> bufs;

  explicit GatherBuffers(std::span<const std::span<const char>> data) {
    if (data.size() <= kInline) {
      for (std::size_t i = 0; i < data.size(); ++i) inline_bufs[i] = asio::const_buffer(data[i].data(), data[i].size());
      bufs = std::span<asio::const_buffer>(inline_bufs.data(), data.size());
    } else {
      heap_bufs.reserve(data.size());
      for (const auto& d : data) heap_bufs.emplace_back(d.data(), d.size());
      bufs = heap_bufs;
    }
  }
};

// One system call that does not wait, made again when a signal cut it:
// its count, 0 when it would have to wait, or the socket's error (a 0 that
// means the peer's end, for reads, is ErrEOF()).
template <class Call>
Result<std::size_t> withoutWaiting(std::string_view op, const std::string& remote, bool zero_is_end, Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n > 0 || (n == 0 && !zero_is_end)) return static_cast<std::size_t>(n);
    if (n == 0) return ErrEOF();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return SocketError(op, remote, boost::system::error_code(errno, boost::system::system_category()));
  }
}

}  // namespace

template <class S>
async::Task<Error> BasicTcpConn<S>::Write(std::span<const std::span<const char>> data) {
  checkOwnLoop(socket_);
  GatherBuffers g(data);
  auto [ec, n] = co_await asio::async_write(socket_, g.bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return SocketError("write", remote_, ec);
  co_return Error();
}

template <class S>
async::Task<Error> BasicTcpConn<S>::WriteUntilCut(std::span<const std::span<const char>> data,
                                                  asio::cancellation_slot cut) {
  checkOwnLoop(socket_);
  GatherBuffers g(data);
  auto [ec, n] =
      co_await asio::async_write(socket_, g.bufs, asio::bind_cancellation_slot(cut, asio::as_tuple(asio::use_awaitable)));
  (void)n;
  if (ec) co_return SocketError("write", remote_, ec);
  co_return Error();
}

template <class S>
Result<std::size_t> BasicTcpConn<S>::TryRead(std::span<char> buf) {
  if (closed_) return SocketError("read", remote_, asio::error::bad_descriptor);
  if (buf.empty()) return std::size_t{0};
  after_drain_read_ = false;  // what it finds is what is there
  return withoutWaiting("read", remote_, /*zero_is_end=*/true,
                        [&] { return PlainRecv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT); });
}

template <class S>
Result<std::size_t> BasicTcpConn<S>::TryWrite(std::span<const std::span<const char>> data, bool more_follows) {
  if (closed_) return SocketError("write", remote_, asio::error::bad_descriptor);
  constexpr std::size_t kMaxPieces = 16;
  std::array<iovec, kMaxPieces> iov;
  std::size_t count = 0;
  for (const auto& d : data) {
    if (d.empty()) continue;
    if (count == kMaxPieces) break;  // the rest goes with a later write
    iov[count++] = iovec{const_cast<char*>(d.data()), d.size()};
  }
  if (count == 0) return std::size_t{0};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  // The socket may still be in blocking mode: ask for this call alone not to wait.
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
  return withoutWaiting("write", remote_, /*zero_is_end=*/false, [&] {
    // One piece goes with send: the kernel then copies no message header in.
    return count == 1 ? PlainSend(socket_.native_handle(), iov[0].iov_base, iov[0].iov_len, flags)
                      : PlainSendmsg(socket_.native_handle(), &msg, flags);
  });
}

template <class S>
void BasicTcpConn<S>::makeNonBlocking() {
  if (socket_.non_blocking()) return;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

template <class S>
Result<std::size_t> BasicTcpConn<S>::TrySpliceToPipe(int pipe_wr, std::size_t max) {
  if (closed_) return SocketError("read", remote_, asio::error::bad_descriptor);
  if (max == 0) return std::size_t{0};
  after_drain_read_ = false;  // as for TryRead
  makeNonBlocking();
  return withoutWaiting("read", remote_, /*zero_is_end=*/true, [&] {
    return ::splice(socket_.native_handle(), nullptr, pipe_wr, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  });
}

template <class S>
Result<std::size_t> BasicTcpConn<S>::TrySpliceFromPipe(int pipe_rd, std::size_t n, bool more_follows) {
  if (closed_) return SocketError("write", remote_, asio::error::bad_descriptor);
  if (n == 0) return std::size_t{0};
  makeNonBlocking();
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more_follows ? SPLICE_F_MORE : 0);
  return withoutWaiting("write", remote_, /*zero_is_end=*/false,
                        [&] { return ::splice(pipe_rd, nullptr, socket_.native_handle(), nullptr, n, flags); });
}

template <class S>
async::Task<Error> BasicTcpConn<S>::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return SocketError("shutdown", remote_, ec);
  co_return Error();
}

template <class S>
void BasicTcpConn<S>::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

template <class S>
std::string BasicTcpConn<S>::LocalAddr() const { return local_; }

template <class S>
std::string BasicTcpConn<S>::RemoteAddr() const { return remote_; }

template <class S>
boost::asio::any_io_executor BasicTcpConn<S>::Executor() const { return const_cast<Socket&>(socket_).get_executor(); }

template <class S>
int BasicTcpConn<S>::NativeHandle() const { return closed_ ? -1 : const_cast<Socket&>(socket_).native_handle(); }

template <class S>
bool BasicTcpConn<S>::InputPending() const {
  int n = 0;
  return !closed_ && ::ioctl(const_cast<Socket&>(socket_).native_handle(), FIONREAD, &n) == 0 && n > 0;
}

template <class S>
template <class Handler>
void BasicTcpConn<S>::startReadableWait(Handler&& handler) {
  checkOwnLoop(socket_);
  if (loop_read_ended_) {
    socket_.async_wait(Socket::wait_read, asio::append(std::forward<Handler>(handler), std::size_t{0}));
    return;
  }
  detail::probe_starting = true;
  socket_.async_read_some(ReadinessProbe(), std::forward<Handler>(handler));
  detail::probe_starting = false;
}

template <class S>
async::Task<Error> BasicTcpConn<S>::WaitReadable() {
  return waitReadable(std::nullopt);
}

template <class S>
async::Task<Error> BasicTcpConn<S>::WaitReadableUntilCut(asio::cancellation_slot cut) {
  return waitReadable(cut);
}

template <class S>
async::Task<Error> BasicTcpConn<S>::waitReadable(std::optional<asio::cancellation_slot> cut) {
  auto [ec, unused] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                               void(boost::system::error_code, std::size_t)>(
      [this, cut](auto handler) {
        if (cut) {
          startReadableWait(asio::bind_cancellation_slot(*cut, std::move(handler)));
        } else {
          startReadableWait(std::move(handler));
        }
      },
      asio::as_tuple(asio::use_awaitable));
  // A wait we cut ourselves (the server does, after most requests) needs
  // no message built.
  if (ec == asio::error::operation_aborted) co_return ErrCanceled();
  if (ec) co_return SocketError("read", remote_, ec);
  co_return Error();
}

template <class S>
async::Task<Error> BasicTcpConn<S>::WaitWritable() {
  checkOwnLoop(socket_);
  auto [ec] = co_await socket_.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SocketError("write", remote_, ec);
  co_return Error();
}

template <class S>
void BasicTcpConn<S>::OnReadable(std::function<void(Error)> fn) {
  startReadableWait([fn = std::move(fn)](const boost::system::error_code& ec, std::size_t) {
    fn(ec ? SocketError("read", "", ec) : Error());
  });
}

ConnPtr NewTcpConn(TcpConn::Socket socket, std::string remote) {
  const auto ex = socket.get_executor();
  asio::io_context* ctx = IoContextOf(ex);
  boost::system::error_code ec;
  if (ctx && socket.is_open()) {
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    if (fd >= 0 && !ec) {
      IoContextTcpConn::Socket own(ctx->get_executor());
      own.assign(protocol, fd, ec);
      if (!ec) return std::make_unique<IoContextTcpConn>(std::move(own), std::move(remote));
      ::close(fd);
      socket = TcpConn::Socket(ex);  // closed: its operations fail
    }
  }
  return std::make_unique<TcpConn>(std::move(socket), std::move(remote));
}

template class BasicTcpConn<asio::generic::stream_protocol::socket>;
template class BasicTcpConn<IoContextTcpConn::Socket>;

}  // namespace ferni::lib::net
