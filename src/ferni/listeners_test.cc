#include "ferni/listeners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "lib/async/asio.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/unique_fd.h"

namespace ferni {

using lib::net::AcceptedConn;
using lib::net::Datagram;
using lib::net::DatagramEndpoint;
using lib::net::EndpointString;
using lib::net::Listener;
using lib::net::PacketConn;
using lib::net::SocketAddress;
namespace {

namespace asio = boost::asio;
using lib::async::Task;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Plain blocking clients

using Fd = lib::UniqueFd;

unsigned PortOf(const SocketAddress& addr) {
  return static_cast<unsigned>(std::stoul(addr.address.substr(addr.address.rfind(':') + 1)));
}

// Port and address are stored in network byte order. Port 0 is for binding, where the kernel then
// picks a free port; LocalPort reads back which one.
sockaddr_in Loopback(unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The zeroed struct and the copy of at most one byte less than sun_path keep the path
// null-terminated. On Linux sun_path has 108 bytes, so paths given here must fit in 107.
sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  return un;
}

// Limits a blocking receive to five seconds. A reply that does not come then shows up as a failed
// recv and a failed expectation, not as a test run that hangs.
void SetTimeout(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects; the errno of a failure otherwise.
template <class Addr>
std::pair<Fd, int> Dial(int family, int type, const Addr& addr) {
  // The result is built before fd goes out of scope, so errno is copied before the socket is
  // closed and the close cannot overwrite it. On success the second member is 0.
  Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  SetTimeout(fd.get());
  // Passing the whole struct size suits both families: a filesystem path in a sockaddr_un ends at
  // its null byte, whatever follows. An abstract name would not work this way, since there the
  // trailing zeros count as part of the name.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {Fd(), errno};
  return {std::move(fd), 0};
}
std::pair<Fd, int> DialTCP(unsigned port) { return Dial(AF_INET, SOCK_STREAM, Loopback(port)); }
std::pair<Fd, int> DialUnix(const std::string& path) { return Dial(AF_UNIX, SOCK_STREAM, UnixAddr(path)); }

// Sends msg and reads the same number of bytes back.
std::string RoundTrip(const Fd& fd, const std::string& msg) {
  // With MSG_NOSIGNAL a send to a closed peer returns an error; without it SIGPIPE would end the
  // whole test process.
  if (::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return "<send failed>";
  std::string got(msg.size(), '\0');
  size_t have = 0;
  // TCP and unix streams keep no message boundaries, so the echo may arrive in pieces: 2 bytes,
  // then 4, for "before". A return of 0 means the peer closed, a negative one an error or the
  // timeout; both give a marker text that the callers' comparisons reject.
  while (have < got.size()) {
    ssize_t n = ::recv(fd.get(), got.data() + have, got.size() - have, 0);
    if (n <= 0) return "<recv failed>";
    have += static_cast<size_t>(n);
  }
  return got;
}

// A listening TCP socket outside the pool, as another process would hold.
Fd ListeningTCP(unsigned port = 0) {
  // The pool knows nothing of this socket, so a pooled listen on the same port collides with it at
  // bind. The result is an empty Fd if bind or listen fails, which the port search below relies
  // on. The port stays taken for as long as the returned Fd lives.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

// Works for clients as well as listeners, since connect also gives a socket a local port. If
// getsockname fails, the zeroed struct makes the result 0.
unsigned LocalPort(const Fd& fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// ---------------------------------------------------------------------------
// Fixture

Task<void> Echo(asio::generic::stream_protocol::socket socket) {
  // The buffer sits in the coroutine frame, so it stays valid while a read or write is suspended.
  char buf[1024];
  for (;;) {
    // as_tuple delivers errors as values, so the client hanging up (end of file) ends the loop
    // quietly instead of throwing out of a spawned coroutine. The socket is owned by the coroutine
    // and closes when it returns.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Owns a fresh runtime for each test. Two loops let a test put waiters of one shared socket on
// different threads, or on the same one.
class ListenersTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so a wrapper released by leaving scope counts as
  // let go. A leftover entry would also distort later tests, many of which use the same key and
  // expect exact reference counts.
  void TearDown() override {
    // Every test lets go of what it listened on.
    ListenerPool().Range([](std::string_view key, const std::shared_ptr<PoolValue>&) {
      ADD_FAILURE() << "still pooled: " << key;
      return true;
    });
  }

  // Failures are recorded without stopping the test, and the result is then null. Callers
  // therefore assert on the pointer before using it.
  std::shared_ptr<Listener> ListenStream(std::string_view text, const ListenConfig& config = {}) {
    Result<NetworkAddress> addr = ParseNetworkAddress(text);
    EXPECT_TRUE(addr.ok()) << addr.error().message();
    Result<Listened> listened = addr->Listen(lib::async::Background(), 0, config);
    EXPECT_TRUE(listened.ok()) << listened.error().message();
    if (!listened.ok()) return nullptr;
    // get_if yields null if the address produced a packet connection instead of a stream listener.
    // Returning a copy of the shared_ptr keeps the wrapper alive after the local result is
    // destroyed.
    auto* listener = std::get_if<std::shared_ptr<Listener>>(&*listened);
    EXPECT_NE(listener, nullptr);
    return listener ? *listener : nullptr;
  }

  std::shared_ptr<PacketConn> ListenPacket(std::string_view text) {
    Result<NetworkAddress> addr = ParseNetworkAddress(text);
    EXPECT_TRUE(addr.ok()) << addr.error().message();
    Result<Listened> listened = addr->Listen(lib::async::Background(), 0, {});
    EXPECT_TRUE(listened.ok()) << listened.error().message();
    if (!listened.ok()) return nullptr;
    auto* conn = std::get_if<std::shared_ptr<PacketConn>>(&*listened);
    EXPECT_NE(conn, nullptr);
    return conn ? *conn : nullptr;
  }

  // For listens that must fail. One that succeeds by surprise is closed here, as its pool
  // reference would otherwise outlive the test.
  Error ListenError(std::string_view text) {
    Result<NetworkAddress> addr = ParseNetworkAddress(text);
    EXPECT_TRUE(addr.ok()) << addr.error().message();
    Result<Listened> listened = addr->Listen(lib::async::Background(), 0, {});
    if (listened.ok()) {
      ADD_FAILURE() << "listening on " << text << " worked";
      (void)CloseListened(*listened);
      return {};
    }
    return listened.error();
  }

  // Returns at once; the accept runs on the loop's thread and its result arrives through the
  // future. The helper copies no shared_ptr into the coroutine, so a test can drop its last
  // reference while the accept is in flight.
  std::future<Result<AcceptedConn>> AcceptOn(size_t loop, const std::shared_ptr<Listener>& listener) {
    return lib::async::SpawnFuture(rt_.LoopAt(loop).Executor(), listener->Accept());
  }

  // Accepts on loop and echoes on the connection there.
  std::future<Error> ServeOne(size_t loop, const std::shared_ptr<Listener>& listener) {
    // The lambda captures nothing and takes listener and loop as parameters. Parameters are copied
    // into the coroutine frame, whereas captures would die with the temporary lambda at the end of
    // this statement, while the coroutine may still be suspended. The copy also keeps the listener
    // alive until the accept ends.
    return lib::async::SpawnFuture(rt_.LoopAt(loop).Executor(), [](std::shared_ptr<Listener> l,
                                                                    lib::async::Loop* on) -> Task<Error> {
      Result<AcceptedConn> conn = co_await l->Accept();
      if (!conn.ok()) co_return conn.error();
      // The echo goes on the same loop as the accept, because the connection is bound to that
      // loop. It is not awaited, so the future becomes ready once the connection is accepted and
      // the echo goes on by itself.
      on->Spawn(Echo(std::move(conn->socket)));
      co_return Error();
    }(listener, &rt_.LoopAt(loop)));
  }

  template <class T>
  static bool Ready(std::future<T>& f, std::chrono::milliseconds wait = 5s) {
    // Does not consume the result, so get() can still follow, once. The five seconds are an upper
    // limit for things that must happen; tests pass 50 ms to check that something stays blocked.
    return f.wait_for(wait) == std::future_status::ready;
  }

  lib::async::Runtime rt_{{.loops = 2, .blocking_threads = 1}};
};

// mkdtemp replaces the six X characters in place, which is why it gets the writable buffer of a
// local string. The caller removes the directory.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferni-listeners-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// ---------------------------------------------------------------------------
// Stream listeners

TEST_F(ListenersTest, TwoListensShareOneSocketThatOutlivesTheFirstClose) {
  // Port 0 would normally give each bind a port of its own. Here both requests have the same key,
  // so the second shares the first one's socket and both report the same address.
  auto a = ListenStream("127.0.0.1:0");
  auto b = ListenStream("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Addr().address, b->Addr().address);
  EXPECT_EQ(a->Addr().network, "tcp");
  EXPECT_EQ(ListenerPool().References("tcp/127.0.0.1:0").first, 2);
  const unsigned port = PortOf(a->Addr());

  // A client served through the first listener...
  auto served = ServeOne(0, a);
  auto [before, err] = DialTCP(port);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(Ready(served));
  ASSERT_TRUE(served.get().ok());
  EXPECT_EQ(RoundTrip(before, "before"), "before");

  // ...still talks after that listener is closed, and the socket goes on
  // accepting for the second one.
  a->Close();
  // The count falls from 2 to 1 within Close itself, so a reload sees the reference gone without
  // waiting for the wrapper to be destroyed.
  EXPECT_EQ(ListenerPool().References("tcp/127.0.0.1:0").first, 1);
  auto closed = AcceptOn(0, a);
  ASSERT_TRUE(Ready(closed, 1s));
  Result<AcceptedConn> refused = closed.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "accept tcp " + a->Addr().address + ": QUIC listener 'closed' 😉");
  EXPECT_TRUE(lib::Is(refused.error(), ErrFakeClosed()));

  // The new accept runs on loop 1 while the first connection is still echoed on loop 0, so both
  // loops serve connections of one shared socket.
  served = ServeOne(1, b);
  auto [after, err2] = DialTCP(port);
  ASSERT_EQ(err2, 0);
  ASSERT_TRUE(Ready(served));
  ASSERT_TRUE(served.get().ok());
  EXPECT_EQ(RoundTrip(after, "after"), "after");
  EXPECT_EQ(RoundTrip(before, "still"), "still");

  // The last close closes the socket at once: connections are refused, the
  // accepted ones live on, and the port can be bound anew.
  b->Close();
  EXPECT_FALSE(ListenerPool().References("tcp/127.0.0.1:0").second);
  EXPECT_EQ(DialTCP(port).second, ECONNREFUSED);
  EXPECT_EQ(RoundTrip(before, "alive"), "alive");
  // The connection in before still uses this local port, so the bind has to succeed beside it. c
  // is not closed by hand: leaving scope drops its reference before the teardown check.
  auto c = ListenStream("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  EXPECT_EQ(PortOf(c->Addr()), port);
}

TEST_F(ListenersTest, CloseWakesOnlyItsOwnBlockedAccepts) {
  auto a = ListenStream("127.0.0.1:0");
  auto b = ListenStream("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  // a waits on both loops, and b waits on loop 1 next to a. Closing a thus has to wake waiters on
  // two threads and pick them out from another wrapper's waiter on the same socket.
  auto a0 = AcceptOn(0, a), a1 = AcceptOn(1, a), b1 = AcceptOn(1, b);
  // Also gives the accepts time to get going, so that the close below meets them blocked, not yet
  // to start.
  EXPECT_FALSE(Ready(a0, 50ms));

  // Close is called from a thread that runs no loop. The join makes sure it has returned before
  // the results are checked.
  std::thread closer([&] { a->Close(); });
  closer.join();
  ASSERT_TRUE(Ready(a0));
  ASSERT_TRUE(Ready(a1));
  for (auto* f : {&a0, &a1}) {
    Result<AcceptedConn> r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(lib::Is(r.error(), ErrFakeClosed()));
  }
  // A second close changes nothing more.
  a->Close();
  EXPECT_EQ(ListenerPool().References("tcp/127.0.0.1:0").first, 1);
  // Dropping a listener closes it, also under an accept in flight.
  auto c = ListenStream("127.0.0.1:0");
  auto c0 = AcceptOn(0, c);
  c.reset();
  ASSERT_TRUE(Ready(c0));
  EXPECT_TRUE(lib::Is(c0.get().error(), ErrFakeClosed()));
  EXPECT_EQ(ListenerPool().References("tcp/127.0.0.1:0").first, 1);

  // This accept has been pending through the close of a and the drop of c, and must still be
  // waiting for a client.
  EXPECT_FALSE(Ready(b1, 50ms));
  auto [client, err] = DialTCP(PortOf(b->Addr()));
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(Ready(b1));
  Result<AcceptedConn> conn = b1.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Compares the accepted socket's executor with that of a coroutine on loop 1, where b1 was
  // spawned. The raw pointer to conn is fine because get() blocks until the coroutine is done.
  EXPECT_EQ(lib::async::SpawnFuture(rt_.LoopAt(1).Executor(),
                                    [](AcceptedConn* c) -> Task<bool> {
                                      co_return c->socket.get_executor() == co_await asio::this_coro::executor;
                                    }(&*conn))
                .get(),
            true);
  EXPECT_EQ(EndpointString(conn->remote), "127.0.0.1:" + std::to_string(LocalPort(client)));
  b->Close();
}

TEST_F(ListenersTest, KeepAliveOfEachListenerAppliesToItsConnections) {
  // Both wrappers share one socket but ask for different keep-alive settings, so the settings have
  // to be applied to each accepted connection by the wrapper that accepts it.
  ListenConfig with;
  with.keep_alive = {.enable = true,
                     .idle = lib::Duration::FromChrono(30s),
                     .interval = lib::Duration::FromChrono(1500ms),
                     .count = 4};
  auto a = ListenStream("127.0.0.1:0", with);
  auto b = ListenStream("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  // Starts from -1, so an option that cannot be read does not pass for a real value of 0 or 1.
  auto option = [](AcceptedConn& c, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(c.socket.native_handle(), level, name, &v, &len);
    return v;
  };
  struct Case {
    std::shared_ptr<Listener> listener;
    int keepalive, idle, interval, count;
  };
  // The default idle time is a system setting, so it is read from an untouched socket instead of
  // being written down as a number.
  int sys_idle = -1;
  {
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    socklen_t len = sizeof sys_idle;
    ::getsockopt(probe.get(), IPPROTO_TCP, TCP_KEEPIDLE, &sys_idle, &len);
  }
  // TCP_KEEPINTVL takes whole seconds, so the 1500 ms above are expected as 2, rounded up. The -2
  // entries mean "do not check": the test below skips interval and count unless the interval is
  // positive. Dialing a's port serves both cases, as b has the same one and just one accept is
  // pending at a time.
  for (const Case& c : {Case{a, 1, 30, 2, 4}, Case{b, 0, sys_idle, -2, -2}}) {
    auto accepted = AcceptOn(0, c.listener);
    auto [client, err] = DialTCP(PortOf(a->Addr()));
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(Ready(accepted));
    Result<AcceptedConn> conn = accepted.get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(option(*conn, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
    EXPECT_EQ(option(*conn, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    if (c.interval > 0) {
      EXPECT_EQ(option(*conn, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
      EXPECT_EQ(option(*conn, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    }
    EXPECT_EQ(option(*conn, IPPROTO_TCP, TCP_NODELAY), 1);
  }
}

TEST_F(ListenersTest, ReportsListenFailures) {
  // taken must stay open until the listen has been tried, or the port would be free again.
  Fd taken = ListeningTCP();
  const unsigned port = LocalPort(taken);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Error err = ListenError(addr);
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
  // A failed listen must leave no entry behind, or a later listen on this address would find one
  // without a socket.
  EXPECT_FALSE(ListenerPool().References("tcp/" + addr).second);

  EXPECT_EQ(ListenError("foo/:80").message(), "listen foo: unknown network foo");
  EXPECT_EQ(ListenError("fd/abc").message(), "invalid file descriptor: strconv.ParseUint: parsing \"abc\": invalid syntax");
  // The text is a valid number, unlike "abc" above, but exceeds 2147483647, the largest int, so it
  // fails at a later check with another message.
  EXPECT_EQ(ListenError("fd/99999999999").message(), "invalid socket file descriptor: 99999999999");
  EXPECT_EQ(ListenError("tcp6/127.0.0.1:0").message(), "listen tcp6 127.0.0.1:0: address 127.0.0.1: non-IPv6 address");
  EXPECT_EQ(ListenError("udp4/[::1]:0").message(), "listen udp4 [::1]:0: address ::1: non-IPv4 address");
}

TEST_F(ListenersTest, ListenAllOpensEveryPortOrNone) {
  // Two free neighbouring ports, below the ephemeral range: the kernel hands
  // out every other ephemeral port to outgoing connections, so next to a
  // port it picked for us the neighbour is often busy on a loaded machine.
  unsigned port = 0;
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
    // Gives 20000 to 31999, so the neighbour is at most 32000, still below 32768, where Linux's
    // ephemeral range starts by default.
    const unsigned p = 20000 + pick() % 12000;
    Fd first = ListeningTCP(p);
    // The neighbour is probed while first is still held, so both ports are known to be free
    // together. Both probes are closed by the end of the round, which leaves the ports open for
    // ListenAll. If no round succeeds, port stays 0 and the assertion below stops the test.
    if (first.get() >= 0 && ListeningTCP(p + 1).get() >= 0) port = p;
  }
  ASSERT_NE(port, 0u);
  const std::string range = "127.0.0.1:" + std::to_string(port) + "-" + std::to_string(port + 1);
  Result<NetworkAddress> addr = ParseNetworkAddress(range);
  ASSERT_TRUE(addr.ok());

  Result<std::vector<Listened>> all = addr->ListenAll(lib::async::Background(), {});
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  for (unsigned i = 0; i < 2; ++i)
    EXPECT_EQ(PortOf(std::get<std::shared_ptr<Listener>>((*all)[i])->Addr()), port + i);
  for (const Listened& l : *all) CloseListened(l);

  // The second port is taken: the first is released again.
  Fd taken = ListeningTCP(port + 1);
  ASSERT_GE(taken.get(), 0);
  all = addr->ListenAll(lib::async::Background(), {});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port + 1) + ": bind: address already in use");
  // The first port was opened before the second failed; its missing pool entry shows that the
  // partial result was undone.
  EXPECT_FALSE(ListenerPool().References("tcp/127.0.0.1:" + std::to_string(port)).second);

  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  cancel();
  // taken still blocks the second port, yet the error is the cancellation: a context that is
  // already cancelled counts before that port's bind failure.
  all = addr->ListenAll(ctx, {});
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(lib::Is(all.error(), lib::ErrCanceled()));
}

// ---------------------------------------------------------------------------
// Unix sockets

TEST_F(ListenersTest, UnixSocketWithPermissions) {
  const std::string dir = TempDir();
  const std::string path = dir + "/s.sock";
  // The part after the bar is the octal file mode. It is not part of the pool key, so the listen
  // below without a mode still shares this socket.
  auto a = ListenStream("unix/" + path + "|0660");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addr().network, "unix");
  EXPECT_EQ(a->Addr().address, path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A path this process listens on is shared, not taken for stale.
  auto b = ListenStream("unix/" + path);
  ASSERT_TRUE(b);
  EXPECT_EQ(ListenerPool().References("unix/" + path).first, 2);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The second listen names no mode, and the shared file goes from 0660 to 0200: the latest listen
  // decides the permissions for everyone on the path. Connecting needs write permission, so the
  // owner can still dial.
  EXPECT_EQ(st.st_mode & 0777, 0200u);

  auto pending = AcceptOn(0, a);
  a->Close();  // wakes the blocked accept of a unix socket too
  ASSERT_TRUE(Ready(pending));
  EXPECT_TRUE(lib::Is(pending.get().error(), ErrFakeClosed()));

  auto served = ServeOne(1, b);
  auto [client, err] = DialUnix(path);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(Ready(served));
  ASSERT_TRUE(served.get().ok());
  EXPECT_EQ(RoundTrip(client, "unix"), "unix");

  // The socket file goes with the socket.
  b->Close();
  // a's earlier close left the file in place, as the dial through b showed. It disappears with the
  // last reference.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(ListenersTest, StaleUnixSocketIsReplaced) {
  const std::string dir = TempDir();
  const std::string path = dir + "/s.sock";
  {
    // Left behind by a process that died: bound, then closed, file kept.
    Fd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un un = UnixAddr(path);
    // Binding creates the file, and closing a unix socket does not remove it. Nothing listens
    // behind it afterwards, which is what makes it stale.
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  auto a = ListenStream("unix/" + path);
  ASSERT_TRUE(a);
  auto served = ServeOne(0, a);
  auto [client, err] = DialUnix(path);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(Ready(served));
  // Besides dropping the reference, this removes the socket file, without which the bind of other
  // on the same path would fail.
  a->Close();

  // Another process listening there keeps its socket.
  Fd other(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un un = UnixAddr(path);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  // This socket belongs to the same process but not to the pool. A path that has a live listener
  // and no pool entry is treated as someone else's.
  ASSERT_EQ(::listen(other.get(), 4), 0);
  Error in_use = ListenError("unix/" + path);
  EXPECT_EQ(in_use.message(),
            "cannot reuse socket " + path + ": unix socket is already in use by another process");
  EXPECT_TRUE(lib::Is(in_use, ErrUnixSocketInUse()));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);

  // A file that is no socket is left alone.
  const std::string file = dir + "/file";
  // close() returns 0 just for a valid descriptor, so this one check covers the open as well.
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_EQ(ListenError("unix/" + file).message(), "listen unix " + file + ": bind: address already in use");
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(ListenersTest, AbstractUnixSocket) {
  // The leading @ marks a name in Linux's abstract namespace, which has no file and so needs no
  // cleanup. The process id keeps test processes running side by side from taking the same name.
  const std::string name = "@ferni-test-" + std::to_string(::getpid());
  auto a = ListenStream("unix/" + name);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addr().address, name);
  a->Close();
}

// ---------------------------------------------------------------------------
// Inherited descriptors

TEST_F(ListenersTest, InheritedDescriptor) {
  Fd inherited = ListeningTCP();
  const unsigned port = LocalPort(inherited);
  const std::string number = std::to_string(inherited.get());
  auto a = ListenStream("fd/" + number);
  // The same descriptor in hexadecimal: number 26 would be "fd/26" above and "fd/0x1a" here. The
  // text differs, so the pool counts one reference under each key.
  auto b = ListenStream("fd/0x" + ([&] {
                          char hex[16];
                          std::snprintf(hex, sizeof hex, "%x", inherited.get());
                          return std::string(hex);
                        })());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Addr().address, "127.0.0.1:" + std::to_string(port));
  // Two keys for one descriptor.
  EXPECT_EQ(ListenerPool().References("fd/" + number).first, 1);

  // Both wrappers lead to the same listening socket, so either could take a connection. With one
  // accept pending per round, it is clear which wrapper served the client.
  for (const auto& l : {a, b}) {
    auto served = ServeOne(0, l);
    auto [client, err] = DialTCP(port);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(Ready(served));
    ASSERT_TRUE(served.get().ok());
    EXPECT_EQ(RoundTrip(client, "fd"), "fd");
  }
  a->Close();
  b->Close();
  // The inherited descriptor itself stays open and listening.
  auto again = ListenStream("fd/" + number);
  ASSERT_TRUE(again);
  auto served = ServeOne(1, again);
  auto [client, err] = DialTCP(port);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(Ready(served));
  again->Close();

  // Two descriptors that "fd/" must turn down for different reasons: a stream socket on which
  // listen was never called, and a datagram socket, which belongs to "fdgram/".
  Fd not_listening(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(ListenError("fd/" + std::to_string(not_listening.get())).message(),
            "file fd/" + std::to_string(not_listening.get()) + ": socket is not listening");
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(ListenError("fd/" + std::to_string(udp.get())).message(),
            "file fd/" + std::to_string(udp.get()) + ": not a stream socket");
}

// ---------------------------------------------------------------------------
// Packet connections

struct UdpClient {
  // Bound to a loopback port from the start, so its datagrams carry an address the server side can
  // answer to.
  Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  UdpClient() {
    sockaddr_in sa = Loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    SetTimeout(fd.get());
  }
  void SendTo(unsigned port, const std::string& msg) const {
    sockaddr_in sa = Loopback(port);
    ::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // An empty datagram gives an empty string and is distinct from "<nothing>", which stands for an
  // error or the timeout.
  std::string Receive() const {
    char buf[512];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
  }
};

struct Received {
  Result<Datagram> datagram;
  std::string text;
};

// The buffer dies with this coroutine's frame, so the bytes are copied into a string before
// returning. The text is empty if the read failed.
Task<Received> ReadText(std::shared_ptr<PacketConn> conn) {
  std::byte buf[512];
  Result<Datagram> d = co_await conn->ReadFrom(buf);
  std::string text = d.ok() ? std::string(reinterpret_cast<char*>(buf), d->size) : "";
  co_return Received{std::move(d), std::move(text)};
}

// msg is taken by value so that the span points into the coroutine's own copy, which lives until
// the write is done.
Task<Result<size_t>> WriteText(std::shared_ptr<PacketConn> conn, std::string msg, DatagramEndpoint to) {
  co_return co_await conn->WriteTo(std::as_bytes(std::span(msg)), to);
}

// Sends msg to dest and reads one datagram: its first byte and size.
Task<std::pair<int, size_t>> Exchange(std::shared_ptr<PacketConn> conn, std::span<const std::byte> msg,
                                      DatagramEndpoint dest) {
  // A failed write gives -1 and a failed read -2, neither of which can be a byte value (0 to 255).
  // msg is a mere view: the caller has to keep the bytes alive until the result is in.
  Result<size_t> sent = co_await conn->WriteTo(msg, dest);
  if (!sent.ok()) co_return std::pair{-1, size_t{0}};
  std::byte buf[256];
  Result<Datagram> d = co_await conn->ReadFrom(buf);
  if (!d.ok()) co_return std::pair{-2, size_t{0}};
  co_return std::pair{static_cast<int>(buf[0]), d->size};
}

TEST_F(ListenersTest, PacketConnsShareOneSocket) {
  auto a = ListenPacket("udp/127.0.0.1:0");
  auto b = ListenPacket("udp/127.0.0.1:0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->LocalAddr().network, "udp");
  EXPECT_EQ(a->LocalAddr().address, b->LocalAddr().address);
  EXPECT_GE(a->NativeHandle(), 0);
  const unsigned port = PortOf(a->LocalAddr());

  // The coroutine holds its own shared_ptr, so dropping the test's pointer would not end a blocked
  // read; the test calls Close for that.
  auto read = [&](size_t loop, std::shared_ptr<PacketConn> conn) {
    return lib::async::SpawnFuture(rt_.LoopAt(loop).Executor(), ReadText(std::move(conn)));
  };
  auto write = [&](size_t loop, std::shared_ptr<PacketConn> conn, std::string msg, DatagramEndpoint to) {
    return lib::async::SpawnFuture(rt_.LoopAt(loop).Executor(), WriteText(std::move(conn), std::move(msg), to));
  };

  UdpClient client;
  auto got = read(0, a);
  client.SendTo(port, "ping");
  ASSERT_TRUE(Ready(got));
  Received r = got.get();
  ASSERT_TRUE(r.datagram.ok()) << r.datagram.error().message();
  EXPECT_EQ(r.text, "ping");
  // Kept apart because r is overwritten by later reads, while the client's address is needed until
  // the end.
  const DatagramEndpoint from = r.datagram->from;
  // The ping came in through a and the answer leaves through b. The client gets it from the port
  // it wrote to, since both use one socket.
  Result<size_t> sent = write(1, b, "pong", from).get();
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 4u);
  EXPECT_EQ(client.Receive(), "pong");

  // Closing a wakes its blocked read; b reads on; writes through a still
  // reach the socket while b holds it.
  auto blocked = read(0, a);
  auto other = read(1, b);
  EXPECT_FALSE(Ready(blocked, 50ms));
  a->Close();
  ASSERT_TRUE(Ready(blocked));
  r = blocked.get();
  ASSERT_FALSE(r.datagram.ok());
  EXPECT_EQ(r.datagram.error().message(), "readfrom udp " + a->LocalAddr().address + ": QUIC listener 'closed' 😉");
  EXPECT_EQ(a->NativeHandle(), -1);
  r = read(0, a).get();
  EXPECT_TRUE(lib::Is(r.datagram.error(), ErrFakeClosed()));

  // Sent after a's read has ended, because with two reads pending on one socket either might have
  // taken the datagram.
  client.SendTo(port, "again");
  ASSERT_TRUE(Ready(other));
  r = other.get();
  ASSERT_TRUE(r.datagram.ok());
  EXPECT_EQ(r.text, "again");
  ASSERT_TRUE(write(0, a, "through a", from).get().ok());
  EXPECT_EQ(client.Receive(), "through a");

  b->Close();
  EXPECT_FALSE(ListenerPool().References("udp/127.0.0.1:0").second);
  // With the last reference gone the write fails, and with the message of a closed connection, not
  // the fake-closed one that reads through a give.
  Result<size_t> late = write(0, a, "late", from).get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "write udp " + a->LocalAddr().address + ": use of closed network connection");
}

TEST_F(ListenersTest, InheritedDatagramDescriptor) {
  // The listen starts from a bound descriptor, and the wrapper reports "udp" as its network, not
  // the "fdgram" of the address text.
  Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa = Loopback(0);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto conn = ListenPacket("fdgram/" + std::to_string(udp.get()));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->LocalAddr().network, "udp");
  EXPECT_EQ(PortOf(conn->LocalAddr()), LocalPort(udp));
  conn->Close();
}

TEST_F(ListenersTest, RawIPSocketsStayOutOfThePool) {
  Result<NetworkAddress> addr = ParseNetworkAddress("ip4:icmp/127.0.0.1");
  ASSERT_TRUE(addr.ok());
  Result<Listened> listened = addr->Listen(lib::async::Background(), 0, {});
  // Without the privilege for raw sockets, the test checks the exact error and ends here; the
  // steps below need a working socket.
  if (!listened.ok()) {
    // Raw sockets need privileges.
    EXPECT_EQ(listened.error().message(), "listen ip4:icmp 127.0.0.1:0: socket: operation not permitted");
    return;
  }
  auto conn = std::get<std::shared_ptr<PacketConn>>(*listened);
  EXPECT_EQ(conn->LocalAddr().network, "ip");
  EXPECT_EQ(conn->LocalAddr().address, "127.0.0.1");
  // An echo request to ourselves: what is read is ICMP (echo request or
  // reply), without the IP header in front.
  const std::byte echo[8] = {std::byte{8}, std::byte{0}, std::byte{0xf7}, std::byte{0xfe},
                             std::byte{0},  std::byte{1}, std::byte{0},    std::byte{0}};
  sockaddr_in to = Loopback(0);
  // get() blocks until the exchange is over, which keeps echo valid for the coroutine that merely
  // views it.
  auto [type, size] =
      lib::async::SpawnFuture(rt_.LoopAt(0).Executor(), Exchange(conn, echo, DatagramEndpoint(&to, sizeof to))).get();
  // A raw socket on loopback can see its own request (type 8) before the kernel's reply (type 0),
  // so either is accepted.
  EXPECT_TRUE(type == 0 || type == 8) << type;
  // Exactly the 8 bytes sent: with a plain 20-byte IPv4 header left in front, the size would be
  // 28.
  EXPECT_EQ(size, sizeof echo);
  conn->Close();
  EXPECT_EQ(ListenError("ip4:nosuchproto/127.0.0.1").message(),
            "listen ip4:nosuchproto: unknown network ip4:nosuchproto");
}

// ---------------------------------------------------------------------------
// Extra network kinds

TEST_F(ListenersTest, RegisteredNetworksListenThemselves) {
  struct Call {
    std::string network, host, port;
    unsigned offset = 0;
  };
  // The registered function outlives this test run, so it records into a static and not into a
  // local that would be gone by then.
  static Call call;
  // Registrations last for the process (and tests may run repeatedly).
  static const bool registered = [] {
    RegisterNetwork("testnet", [](const lib::async::Ctx&, std::string_view network, std::string_view host,
                                  std::string_view port, unsigned offset, const ListenConfig&) -> Result<Listened> {
      call = {std::string(network), std::string(host), std::string(port), offset};
      return Error("testnet is not reachable");
    });
    return true;
  }();
  ASSERT_TRUE(registered);
  Result<NetworkAddress> addr = ParseNetworkAddress("testnet/example:80-81");
  ASSERT_TRUE(addr.ok());
  // The registered function gets the port text as written, "80-81", together with the offset 1,
  // and has to work out the port from both itself.
  Result<Listened> listened = addr->Listen(lib::async::Background(), 1, {});
  ASSERT_FALSE(listened.ok());
  EXPECT_EQ(listened.error().message(), "testnet is not reachable");
  EXPECT_EQ(call.network, "testnet");
  EXPECT_EQ(call.host, "example");
  EXPECT_EQ(call.port, "80-81");
  EXPECT_EQ(call.offset, 1u);

  // The runtime's threads are running, which makes a plain fork risky. In this style the death
  // test runs the binary anew and repeats the test up to the statement, so "testnet" is registered
  // in the child too when the duplicate is tried.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RegisterNetwork("tcp", {}), "network type tcp is reserved");
  EXPECT_DEATH(RegisterNetwork("testnet", {}), "network type testnet is already registered");
}

}  // namespace
}  // namespace ferni
