// How a pooled socket is shared between loops and users.
//
// A SharedSocket owns one non-blocking descriptor. Each event loop that uses
// it registers that same descriptor with its own reactor (LoopWaiters, one
// per loop) the first time a coroutine there accepts or reads, and waits for
// readiness there; the accept or read itself is a plain non-blocking call, so
// the kernel spreads connections over the loops that ask. Closing a wrapper
// cancels the waits of that wrapper only: the others keep going.
//
// The descriptor is closed once the socket is destructed and every loop has
// let go of it (each loop does so on its own thread), so a loop never waits
// on a descriptor number that might have been reused. A stream socket stops
// listening at once when destructed, so that its port is free again right
// away.
#include "ferni/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "ferni/modules.h"
#include "lib/async/asio.h"
#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/unique_fd.h"
#include "lib/log/logger.h"
#include "lib/net/listen_socket.h"
#include "lib/net/socket_open.h"
#include "lib/net/socket_options.h"

namespace ferni {

using lib::net::AcceptedConn;
using lib::net::Datagram;
using lib::net::DatagramEndpoint;
using lib::net::KeepAliveConfig;
using lib::net::Listener;
using lib::net::PacketConn;
using lib::net::SocketAddress;
using lib::net::StreamEndpoint;

namespace asio = boost::asio;
using lib::async::Task;

// ---------------------------------------------------------------------------
// Errors, the pool, the registry of extra networks

const Error& ErrFakeClosed() {
  static const Error kErr = Error::Lasting("QUIC listener 'closed' 😉");
  return kErr;
}

const Error& ErrNetClosing() {
  static const Error kErr = Error::Lasting("use of closed network connection");
  return kErr;
}

const Error& ErrUnixSocketInUse() {
  static const Error kErr = Error::Lasting("unix socket is already in use by another process");
  return kErr;
}

namespace {

Error opError(std::string_view op, const SocketAddress& addr, const Error& cause) {
  return lib::Errorf("%s %s %s: %w", op, addr.network, addr.address, cause);
}

}  // namespace

Error FakeClosedError(std::string_view op, const SocketAddress& addr) { return opError(op, addr, ErrFakeClosed()); }

UsagePool& ListenerPool() {
  static UsagePool pool;
  return pool;
}

namespace {

struct NetworkRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, ListenerFunc> funcs;
};

NetworkRegistry& networkRegistry() {
  static NetworkRegistry registry;
  return registry;
}

bool isReservedNetwork(std::string_view network) {
  static constexpr std::string_view kReserved[] = {"tcp",  "tcp4",       "tcp6",     "udp", "udp4",  "udp6",
                                                   "unix", "unixpacket", "unixgram", "fd",  "fdgram"};
  for (std::string_view r : kReserved)
    if (network == r) return true;
  return network.starts_with("ip:") || network.starts_with("ip4:") || network.starts_with("ip6:");
}

}  // namespace

void RegisterNetwork(std::string_view network, ListenerFunc fn) {
  if (isReservedNetwork(network)) Panic(lib::Sprintf("network type %s is reserved", network));
  NetworkRegistry& registry = networkRegistry();
  std::unique_lock lock(registry.mu);
  if (!registry.funcs.emplace(std::string(network), std::move(fn)).second)
    Panic(lib::Sprintf("network type %s is already registered", network));
}

Error CloseListened(const Listened& listened) {
  return std::visit([](const auto& l) { return l ? l->Close() : Error(); }, listened);
}

// ---------------------------------------------------------------------------
// The shared socket and its loops

namespace {

enum class SocketKind { kStream, kPacket };

// What sets a socket apart beyond its kind.
struct SocketTraits {
  // The socket file to remove with the socket.
  std::string unlink_path;
  // A duplicate of a descriptor the process inherited, whose socket lives on
  // after ours is closed.
  bool inherited = false;
  // Datagrams come with their IPv4 header.
  bool raw_ip4 = false;
};

class SharedSocket final : public Destructor, public std::enable_shared_from_this<SharedSocket> {
 public:
  using Kind = SocketKind;

  // Takes fd.
  SharedSocket(int fd, Kind kind, SocketAddress addr, SocketTraits traits)
      : fd_(fd), kind_(kind), addr_(std::move(addr)), traits_(std::move(traits)) {}
  ~SharedSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Kind kind() const { return kind_; }
  const SocketAddress& Addr() const { return addr_; }
  bool rawIP4() const { return traits_.raw_ip4; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Valid on a loop that has attached, as long as closed() was seen false
  // since the last suspension (the loop lets go only on its own thread, after
  // closing has begun).
  int fd() const { return fd_; }

  Error Destruct() override;
  std::string Describe() const override {
    return lib::Sprintf("&ferni::SharedSocket{%s %s}", addr_.network, addr_.address);
  }

  // Registers loop ctx (reached through ex); -1 once closed.
  int Attach(asio::execution_context* ctx, const asio::any_io_executor& ex);
  // The loop ctx no longer uses the descriptor.
  void Detach(asio::execution_context* ctx);

 private:
  std::mutex mu_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::vector<std::pair<asio::execution_context*, asio::any_io_executor>> loops_;
  const Kind kind_;
  const SocketAddress addr_;
  const SocketTraits traits_;
};

struct ReleaseDescriptor {
  void operator()(asio::posix::stream_descriptor* d) const {
    d->release();  // the descriptor belongs to the SharedSocket
    delete d;
  }
};
using LoopDescriptor = std::unique_ptr<asio::posix::stream_descriptor, ReleaseDescriptor>;

// The shared sockets registered with one loop's reactor. Used only on the
// loop's own thread, and by shutdown when the loop goes away.
class LoopWaiters final : public asio::execution_context::service {
 public:
  using key_type = LoopWaiters;
  static inline asio::execution_context::id id;

  explicit LoopWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  static LoopWaiters& Of(const asio::any_io_executor& ex) {
    return asio::use_service<LoopWaiters>(asio::query(ex, asio::execution::context));
  }

  // The socket's descriptor as registered with this loop (registered on first
  // use); ErrNetClosing once the socket is closed.
  Result<asio::posix::stream_descriptor*> For(const std::shared_ptr<SharedSocket>& socket,
                                              const asio::any_io_executor& ex) {
    if (socket->closed()) return ErrNetClosing();
    if (auto it = entries_.find(socket.get()); it != entries_.end()) return it->second.waiter.get();
    const int fd = socket->Attach(&context(), ex);
    if (fd < 0) return ErrNetClosing();
    LoopDescriptor waiter(new asio::posix::stream_descriptor(ex));
    lib::async::ErrorCode ec;
    waiter->assign(fd, ec);
    if (ec) {
      waiter.reset();
      socket->Detach(&context());
      return lib::Errorf("registering %s %s: %s", socket->Addr().network, socket->Addr().address, ec.message());
    }
    auto* raw = waiter.get();
    entries_.emplace(socket.get(), Entry{socket, std::move(waiter)});
    return raw;
  }

  void Drop(SharedSocket* socket) {
    auto it = entries_.find(socket);
    if (it == entries_.end()) return;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    entry.waiter.reset();  // cancels what still waits here
    entry.socket->Detach(&context());
  }

 private:
  struct Entry {
    std::shared_ptr<SharedSocket> socket;
    LoopDescriptor waiter;
  };

  void shutdown() override {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [_, entry] : entries) {
      entry.waiter.reset();
      entry.socket->Detach(&context());
    }
  }

  std::unordered_map<SharedSocket*, Entry> entries_;
};

int SharedSocket::Attach(asio::execution_context* ctx, const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (closed()) return -1;
  loops_.emplace_back(ctx, ex);
  return fd_;
}

void SharedSocket::Detach(asio::execution_context* ctx) {
  std::lock_guard lock(mu_);
  std::erase_if(loops_, [ctx](const auto& loop) { return loop.first == ctx; });
  if (closed() && loops_.empty() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error SharedSocket::Destruct() {
  std::lock_guard lock(mu_);
  if (closed()) return {};
  closed_.store(true, std::memory_order_release);
  // Stops listening now, so the port can be bound again at once, and wakes
  // whatever still waits on any loop.
  if (kind_ == Kind::kStream && !traits_.inherited) ::shutdown(fd_, SHUT_RDWR);
  Error err;
  if (!traits_.unlink_path.empty() && ::unlink(traits_.unlink_path.c_str()) != 0 && errno != ENOENT)
    err = lib::SysErrorFromErrno("remove", traits_.unlink_path);
  if (loops_.empty()) {
    if (::close(fd_) != 0 && !err) err = lib::SysErrorFromErrno("close");
    fd_ = -1;
    return err;
  }
  for (auto& [ctx, ex] : loops_) {
    asio::post(ex, [self = shared_from_this(), ex = ex] { LoopWaiters::Of(ex).Drop(self.get()); });
  }
  return err;
}

// ---------------------------------------------------------------------------
// The wrappers

// One user's share of a shared socket: closed once, which ends this share's
// waits and lets go of the socket. Operations in flight hold it as well, so
// that its wrapper may go away under them.
class Share {
 public:
  // key: the pool key; empty for a socket outside the pool.
  Share(std::shared_ptr<SharedSocket> socket, std::string key) : socket_(std::move(socket)), key_(std::move(key)) {
    std::tie(ctx_, cancel_) = lib::async::WithCancel(lib::async::Background());
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Ends when the share is closed.
  const lib::async::Ctx& ctx() const { return ctx_; }
  const std::shared_ptr<SharedSocket>& socket() const { return socket_; }
  const SocketAddress& addr() const { return socket_->Addr(); }
  const std::string& key() const { return key_; }

  void Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    cancel_(ErrFakeClosed());
    // Errors of the last release (the socket's own close) are not reported.
    if (key_.empty()) {
      (void)socket_->Destruct();
    } else {
      (void)ListenerPool().Delete(key_);
    }
  }

 private:
  const std::shared_ptr<SharedSocket> socket_;
  const std::string key_;
  std::atomic<bool> closed_{false};
  lib::async::Ctx ctx_;
  lib::async::CancelFunc cancel_;
};

// The descriptor of share's socket as registered with the loop of ex.
Result<asio::posix::stream_descriptor*> waiterFor(const Share& share, const asio::any_io_executor& ex) {
  return LoopWaiters::Of(ex).For(share.socket(), ex);
}

// Waits on the loop until the socket may be read (or written), giving up
// when the share is closed or the awaiting task cancelled.
Task<lib::async::ErrorCode> waitReady(asio::posix::stream_descriptor& waiter, const Share& share,
                                      asio::posix::descriptor_base::wait_type what) {
  if (what == asio::posix::descriptor_base::wait_write) {
    // Writes go on after the share is closed.
    auto [ec] = co_await waiter.async_wait(what, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  auto [ec] = co_await lib::async::WithCtx(
      share.ctx(), [&](auto token) { return waiter.async_wait(what, asio::as_tuple(token)); });
  co_return ec;
}

Error waitError(std::string_view op, const Share& share, const lib::async::ErrorCode& ec) {
  if (ec == asio::error::operation_aborted) return opError(op, share.addr(), lib::ErrCanceled());
  return opError(op, share.addr(), Error(ec.message()));
}

// The connection of a descriptor just accepted, on the loop of ex.
Result<AcceptedConn> acceptedConn(const Share& share, const KeepAliveConfig& keep_alive, int fd,
                                  const sockaddr_storage& ss, socklen_t len, asio::io_context& loop) {
  const bool tcp = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
  const asio::generic::stream_protocol protocol(ss.ss_family, tcp ? IPPROTO_TCP : 0);
  AcceptedConn conn{lib::net::AcceptedSocket(loop.get_executor()), StreamEndpoint(&ss, len, protocol.protocol())};
  lib::async::ErrorCode ec;
  ec = lib::net::AssignOwnNonBlocking(conn.socket, protocol, fd, false);
  if (ec) {
    ::close(fd);
    return opError("accept", share.addr(), Error(ec.message()));
  }
  if (tcp) {
    (void)lib::net::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // A connection without its keep-alive settings is served anyway.
    if (Error err = keep_alive.enable ? lib::net::ApplyKeepAlive(fd, keep_alive) : Error()) {
      lib::log::Log().Warn("unable to set keepalive for new connection:", lib::log::String("server", share.key()),
                           lib::log::Err(err));
    }
  }
  return conn;
}

Task<Result<AcceptedConn>> acceptThrough(std::shared_ptr<Share> share, KeepAliveConfig keep_alive) {
  if (share->closed()) co_return FakeClosedError("accept", share->addr());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::io_context* loop = lib::net::IoContextOf(ex);
  if (!loop) co_return opError("accept", share->addr(), Error("not on an event loop"));
  const SharedSocket& socket = *share->socket();
  for (;;) {
    Result<asio::posix::stream_descriptor*> waiter = waiterFor(*share, ex);
    if (!waiter.ok()) {
      co_return share->closed() ? FakeClosedError("accept", share->addr())
                                : opError("accept", share->addr(), waiter.error());
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const int fd = ::accept4(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) co_return acceptedConn(*share, keep_alive, fd, ss, len, *loop);
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return opError("accept", share->addr(), lib::SysError("accept4", "", err));
    lib::async::ErrorCode ec = co_await waitReady(**waiter, *share, asio::posix::descriptor_base::wait_read);
    if (share->closed()) co_return FakeClosedError("accept", share->addr());
    if (ec) co_return waitError("accept", *share, ec);
  }
}

// A raw IPv4 socket delivers each datagram with its IP header; readers get
// the payload.
std::size_t stripIPv4Header(std::span<std::byte> buf, std::size_t n) {
  if (n < 20) return n;
  const std::size_t header = (static_cast<unsigned>(buf[0]) & 0x0f) * 4;
  if (header < 20 || header > n) return n;
  std::memmove(buf.data(), buf.data() + header, n - header);
  return n - header;
}

Task<Result<Datagram>> readThrough(std::shared_ptr<Share> share, std::span<std::byte> buf) {
  if (share->closed()) co_return FakeClosedError("readfrom", share->addr());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const SharedSocket& socket = *share->socket();
  for (;;) {
    Result<asio::posix::stream_descriptor*> waiter = waiterFor(*share, ex);
    if (!waiter.ok()) {
      co_return share->closed() ? FakeClosedError("readfrom", share->addr())
                                : opError("read", share->addr(), waiter.error());
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      Datagram d;
      d.size = socket.rawIP4() ? stripIPv4Header(buf, static_cast<std::size_t>(n)) : static_cast<std::size_t>(n);
      d.from = DatagramEndpoint(&ss, len);
      co_return d;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return opError("read", share->addr(), lib::SysError("recvfrom", "", err));
    lib::async::ErrorCode ec = co_await waitReady(**waiter, *share, asio::posix::descriptor_base::wait_read);
    if (share->closed()) co_return FakeClosedError("readfrom", share->addr());
    if (ec) co_return waitError("read", *share, ec);
  }
}

Task<Result<std::size_t>> writeThrough(std::shared_ptr<Share> share, std::span<const std::byte> data,
                                       DatagramEndpoint to) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const SharedSocket& socket = *share->socket();
  for (;;) {
    Result<asio::posix::stream_descriptor*> waiter = waiterFor(*share, ex);
    if (!waiter.ok()) co_return opError("write", share->addr(), waiter.error());
    const ssize_t n = ::sendto(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL, to.data(), to.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return opError("write", share->addr(), lib::SysError("sendto", "", err));
    lib::async::ErrorCode ec = co_await waitReady(**waiter, *share, asio::posix::descriptor_base::wait_write);
    if (socket.closed()) co_return opError("write", share->addr(), ErrNetClosing());
    if (ec) co_return waitError("write", *share, ec);
  }
}

class FakeCloseListener final : public Listener {
 public:
  FakeCloseListener(std::shared_ptr<SharedSocket> socket, std::string key, KeepAliveConfig keep_alive)
      : share_(std::make_shared<Share>(std::move(socket), std::move(key))), keep_alive_(keep_alive) {}
  ~FakeCloseListener() override { share_->Close(); }

  Task<Result<AcceptedConn>> Accept() override { return acceptThrough(share_, keep_alive_); }
  const SocketAddress& Addr() const override { return share_->addr(); }
  Error Close() override {
    share_->Close();
    return {};
  }

 private:
  const std::shared_ptr<Share> share_;
  const KeepAliveConfig keep_alive_;
};

class FakeClosePacketConn final : public PacketConn {
 public:
  FakeClosePacketConn(std::shared_ptr<SharedSocket> socket, std::string key)
      : share_(std::make_shared<Share>(std::move(socket), std::move(key))) {}
  ~FakeClosePacketConn() override { share_->Close(); }

  Task<Result<Datagram>> ReadFrom(std::span<std::byte> buf) override { return readThrough(share_, buf); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data, const DatagramEndpoint& to) override {
    return writeThrough(share_, data, to);
  }
  const SocketAddress& LocalAddr() const override { return share_->addr(); }
  // Writes still reach the socket afterwards, while others hold it.
  Error Close() override {
    share_->Close();
    return {};
  }
  int NativeHandle() const override { return share_->closed() ? -1 : share_->socket()->fd(); }

 private:
  const std::shared_ptr<Share> share_;
};

// ---------------------------------------------------------------------------
// Opening sockets

Result<std::shared_ptr<SharedSocket>> makeShared(int fd, SharedSocket::Kind kind, int socktype,
                                                 SocketTraits traits = {}) {
  lib::UniqueFd guard(fd);
  Result<SocketAddress> addr = lib::net::LocalSocketAddress(fd, socktype);
  if (!addr.ok()) return addr.error();
  return std::make_shared<SharedSocket>(guard.release(), kind, std::move(*addr), std::move(traits));
}

Result<std::shared_ptr<SharedSocket>> openInet(std::string_view network, std::string_view address, int socktype) {
  Result<int> fd = lib::net::ListenInet(network, address, socktype);
  if (!fd.ok()) return fd.error();
  const auto kind = socktype == SOCK_STREAM ? SharedSocket::Kind::kStream : SharedSocket::Kind::kPacket;
  return makeShared(*fd, kind, socktype);
}

// "@name" is an abstract socket: no file, gone with the socket.
Result<std::shared_ptr<SharedSocket>> openUnix(std::string_view network, std::string_view path, int socktype) {
  Result<int> fd = lib::net::ListenUnix(network, path, socktype);
  if (!fd.ok()) return fd.error();
  const bool stream = socktype != SOCK_DGRAM;
  return makeShared(*fd, stream ? SharedSocket::Kind::kStream : SharedSocket::Kind::kPacket, socktype,
                    {.unlink_path = path.starts_with('@') ? std::string() : std::string(path)});
}

// A socket from an inherited descriptor, which stays open for later listens:
// the pool's socket is a duplicate of it.
Result<std::shared_ptr<SharedSocket>> openInherited(std::string_view key, int number, SharedSocket::Kind kind) {
  Result<lib::net::InheritedSocket> socket =
      lib::net::DupInheritedSocket(key, number, kind == SharedSocket::Kind::kStream);
  if (!socket.ok()) return socket.error();
  return makeShared(socket->fd, kind, socket->socktype, {.inherited = true});
}

// A raw IP socket ("ip4:icmp", "ip6:58"), outside the pool.
Result<Listened> openRawIP(std::string_view network, std::string_view address) {
  Result<int> fd = lib::net::ListenRawIP(network, address);
  if (!fd.ok()) return fd.error();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Result<std::shared_ptr<SharedSocket>> socket =
      makeShared(*fd, SharedSocket::Kind::kPacket, SOCK_RAW, {.raw_ip4 = ss.ss_family == AF_INET});
  if (!socket.ok()) return socket.error();
  return std::shared_ptr<PacketConn>(std::make_shared<FakeClosePacketConn>(std::move(*socket), std::string()));
}

bool isPacketNetwork(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6" || network == "unixgram" || network == "fdgram";
}

Result<std::shared_ptr<SharedSocket>> openSocket(std::string_view key, std::string_view network,
                                                 std::string_view address, int inherited) {
  if (inherited >= 0) {
    return openInherited(key, inherited,
                         network == "fdgram" ? SharedSocket::Kind::kPacket : SharedSocket::Kind::kStream);
  }
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return openInet(network, address, SOCK_STREAM);
  if (network == "udp" || network == "udp4" || network == "udp6") return openInet(network, address, SOCK_DGRAM);
  if (network == "unix") return openUnix(network, address, SOCK_STREAM);
  if (network == "unixpacket") return openUnix(network, address, SOCK_SEQPACKET);
  if (network == "unixgram") return openUnix(network, address, SOCK_DGRAM);
  return lib::net::UnknownNetworkError(network);
}

std::string listenerKey(std::string_view network, std::string_view address) {
  std::string key;
  key.reserve(network.size() + 1 + address.size());
  key += network;
  key.push_back('/');
  key += address;
  return key;
}

// A wrapper over the pooled socket of key, opened when absent.
Result<Listened> listenReusable(std::string_view key, std::string_view network, std::string_view address,
                                const ListenConfig& config) {
  int inherited = -1;
  if (network == "fd" || network == "fdgram") {
    Result<uint64_t> number = lib::ParseUint(address, 0, 64);
    if (!number.ok()) return lib::Errorf("invalid file descriptor: %v", number.error());
    if (*number > static_cast<uint64_t>(INT32_MAX)) return lib::Errorf("invalid socket file descriptor: %d", *number);
    inherited = static_cast<int>(*number);
  }
  const bool packet = isPacketNetwork(network);
  UsagePool::Loaded loaded = ListenerPool().LoadOrNew(key, [&]() -> Result<std::shared_ptr<Destructor>> {
    Result<std::shared_ptr<SharedSocket>> socket = openSocket(key, network, address, inherited);
    if (!socket.ok()) return socket.error();
    return std::shared_ptr<Destructor>(std::move(*socket));
  });
  if (loaded.err) return loaded.err;
  auto socket = std::dynamic_pointer_cast<SharedSocket>(loaded.value);
  const auto kind = packet ? SharedSocket::Kind::kPacket : SharedSocket::Kind::kStream;
  if (!socket || socket->kind() != kind) {
    (void)ListenerPool().Delete(key);
    return lib::net::ListenError(network, address, lib::Error("address taken by another kind of listener"));
  }
  if (packet) return std::shared_ptr<PacketConn>(std::make_shared<FakeClosePacketConn>(std::move(socket), std::string(key)));
  return std::shared_ptr<Listener>(
      std::make_shared<FakeCloseListener>(std::move(socket), std::string(key), config.keep_alive));
}

// The stale unix socket check: a socket file that nobody listens on any more
// is removed, so that it can be listened on again; one where another process
// listens is an error.
Error reuseUnixSocket(std::string_view network, std::string_view address) {
  if (!IsUnixNetwork(network) || address.starts_with('@')) return {};
  // This process listens there already: the pool shares it.
  if (ListenerPool().References(listenerKey(network, address)).second) return {};
  const std::string path(address);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) return {};  // listening reports it
  std::memcpy(un.sun_path, path.data(), path.size());
  const int socktype = network == "unixgram" ? SOCK_DGRAM : network == "unixpacket" ? SOCK_SEQPACKET : SOCK_STREAM;
  lib::UniqueFd fd(::socket(AF_UNIX, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return lib::SysErrorFromErrno("socket");
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof un);
  const int err = rc == 0 ? 0 : errno;
  if (err == ENOENT) return {};
  if (err == ECONNREFUSED) {
    // Only a socket file is taken for a leftover; anything else stays, and
    // listening reports the path as in use.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return lib::SysErrorFromErrno("remove", path);
    return {};
  }
  return lib::Errorf("cannot reuse socket %v: %w", address, ErrUnixSocketInUse());
}

std::optional<Result<Listened>> getListenerFromPlugin(const lib::async::Ctx& ctx, std::string_view network,
                                                      std::string_view host, std::string_view port,
                                                      unsigned portOffset, const ListenConfig& config) {
  ListenerFunc fn;
  {
    NetworkRegistry& registry = networkRegistry();
    std::shared_lock lock(registry.mu);
    auto it = registry.funcs.find(std::string(network));
    if (it == registry.funcs.end()) return std::nullopt;
    fn = it->second;
  }
  lib::log::Log().Debug("getting listener from plugin", lib::log::String("network", network));
  return fn(ctx, network, host, port, portOffset, config);
}

std::mutex& unixSocketMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<Listened> NetworkAddress::Listen(const lib::async::Ctx& ctx, unsigned portOffset,
                                        const ListenConfig& config) const {
  // The stale check, the listen and the permission change of a unix socket
  // go together.
  std::unique_lock<std::mutex> unix_lock;
  if (IsUnixNetwork()) unix_lock = std::unique_lock(unixSocketMutex());
  if (auto listened = getListenerFromPlugin(ctx, Network, Host, port(), portOffset, config))
    return std::move(*listened);

  std::string address;
  mode_t mode = 0;
  if (IsUnixNetwork()) {
    Result<UnixSocketPath> split = SplitUnixSocketPermissionsBits(Host);
    if (!split.ok()) return split.error();
    address = std::move(split->path);
    mode = split->mode;
  } else if (IsFdNetwork()) {
    address = Host;
  } else {
    address = JoinHostPort(portOffset);
  }
  if (Network.starts_with("ip")) return openRawIP(Network, address);
  if (Error err = reuseUnixSocket(Network, address)) return err;
  Result<Listened> listened = listenReusable(listenerKey(Network, address), Network, address, config);
  if (!listened.ok()) return listened;
  if (IsUnixNetwork() && !address.starts_with('@') && ::chmod(address.c_str(), mode & 0777) != 0) {
    Error cause = lib::SysErrorFromErrno("chmod", address);
    (void)CloseListened(*listened);
    return lib::Errorf("unable to set permissions (%s) on %s: %v", FileModeString(mode), address, cause);
  }
  return listened;
}

Result<std::vector<Listened>> NetworkAddress::ListenAll(const lib::async::Ctx& ctx, const ListenConfig& config) const {
  std::vector<Listened> opened;
  const unsigned size = PortRangeSize();
  opened.reserve(size);
  for (unsigned offset = 0; offset < size; ++offset) {
    Error err = ctx.Err();
    if (!err) {
      Result<Listened> listened = Listen(ctx, offset, config);
      if (listened.ok()) {
        opened.push_back(std::move(*listened));
        continue;
      }
      err = listened.error();
    }
    for (const Listened& l : opened) (void)CloseListened(l);
    return err;
  }
  return opened;
}

}  // namespace ferni
