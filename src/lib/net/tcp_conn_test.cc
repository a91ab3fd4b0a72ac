#include "lib/net/tcp_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/runtime.h"
#include "lib/net/forwarding_conn.h"
#include "lib/net/splice_pipe.h"

namespace ferni::lib::net {
namespace {

// A Conn over one end of a local stream socket; the other end stays a
// plain descriptor the test reads from.
struct Pair {
  ConnPtr conn;
  int peer = -1;
  explicit Pair(boost::asio::io_context& io) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
    conn = NewTcpConn(TcpConn::Socket(io.get_executor(), proto, fds[0]), "peer");
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  std::string Drain(std::size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

Result<std::size_t> tryWrite(Conn& c, std::string_view a, std::string_view b = {}) {
  const std::span<const char> pieces[] = {std::span<const char>(a.data(), a.size()),
                                          std::span<const char>(b.data(), b.size())};
  return c.TryWrite(pieces);
}

// A read the connection's way (ReadSome, or ReadSomeNotingDrain when
// noting) or, direct, as the operation awaited without a frame of its own.
async::Task<Result<std::size_t>> readVia(bool direct, Conn& c, std::span<char> buf, bool noting = false) {
  if (!direct && noting) co_return co_await c.ReadSomeNotingDrain(buf);
  if (!direct) co_return co_await c.ReadSome(buf);
  DirectReader* d = dynamic_cast<DirectReader*>(&c);
  if (d == nullptr) co_return Error("not a direct reader");
  co_return co_await DirectRead{d, buf, noting};
}

TEST(TcpConnTest, TryWriteTakesWhatTheSocketTakesWithoutWaiting) {
  boost::asio::io_context io;
  Pair p(io);
  // Gathered pieces go out in order.
  auto n = tryWrite(*p.conn, "hello, ", "world");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 12u);
  EXPECT_EQ(p.Drain(12), "hello, world");

  // A full socket takes part of a piece, then nothing, and never blocks.
  const std::string chunk(256 * 1024, 'x');
  std::size_t sent = 0;
  for (int i = 0; i < 64; ++i) {
    auto m = tryWrite(*p.conn, chunk);
    ASSERT_TRUE(m.ok()) << m.error().message();
    sent += *m;
    if (*m == 0) break;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 64 * chunk.size());
  auto none = tryWrite(*p.conn, chunk);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(p.Drain(sent).size(), sent);

  // A peer that went away is an error, and so is a closed Conn.
  ::close(p.peer);
  p.peer = -1;
  EXPECT_FALSE(tryWrite(*p.conn, "late").ok());
  p.conn->Close();
  EXPECT_FALSE(tryWrite(*p.conn, "closed").ok());
}

// A layer that changes nothing: it takes the generic road for cut-off
// operations, the socket its own.
class PlainLayer : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  ConnPtr Release() { return std::move(next_); }
};

TEST(TcpConnTest, TryReadTakesWhatHasArrivedWithoutWaiting) {
  boost::asio::io_context io;
  Pair p(io);
  char buf[16];
  auto none = p.conn->TryRead(buf);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0u);

  ASSERT_EQ(::send(p.peer, "hello, world", 12, 0), 12);
  auto some = p.conn->TryRead(std::span<char>(buf, 5));
  ASSERT_TRUE(some.ok()) << some.error().message();
  EXPECT_EQ(std::string_view(buf, *some), "hello");
  auto rest = p.conn->TryRead(buf);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(std::string_view(buf, *rest), ", world");

  // A layer takes nothing unless it says it passes the bytes unchanged.
  ASSERT_EQ(::send(p.peer, "x", 1, 0), 1);
  PlainLayer layer(std::move(p.conn));
  auto layered = layer.TryRead(buf);
  ASSERT_TRUE(layered.ok());
  EXPECT_EQ(*layered, 0u);
  p.conn = layer.Release();
  auto x = p.conn->TryRead(buf);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(std::string_view(buf, *x), "x");

  // The peer's end, then a closed Conn: both end reads, differently.
  ::shutdown(p.peer, SHUT_WR);
  auto end = p.conn->TryRead(buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().message();
  p.conn->Close();
  auto closed = p.conn->TryRead(buf);
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(Is(closed.error(), ErrEOF()));
}

TEST(TcpConnTest, OperationsEndWhenCutAndOnlyThen) {
  for (const bool layered : {false, true}) {
    SCOPED_TRACE(layered ? "through a layer" : "socket");
    boost::asio::io_context io;
    Pair p(io);
    if (layered) p.conn = std::make_unique<PlainLayer>(std::move(p.conn));
    Conn& c = *p.conn;
    boost::asio::cancellation_signal read_cut, write_cut;
    std::optional<Result<std::size_t>> first, second;
    std::optional<Error> wrote;
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          char buf[16];
          // Not cut: ends with the peer's bytes.
          first.emplace(co_await c.ReadSomeUntilCut(buf, read_cut.slot()));
          // Cut while nothing comes.
          second.emplace(co_await c.ReadSomeUntilCut(buf, read_cut.slot()));
          // A write the peer never takes, cut.
          const std::string big(8 << 20, 'x');
          const std::span<const char> pieces[] = {std::span<const char>(big.data(), big.size())};
          wrote.emplace(co_await c.WriteUntilCut(pieces, write_cut.slot()));
        },
        boost::asio::detached);
    ASSERT_EQ(::send(p.peer, "hi", 2, 0), 2);
    boost::asio::steady_timer t1(io, std::chrono::milliseconds(50));
    t1.async_wait([&](auto) { read_cut.emit(boost::asio::cancellation_type::terminal); });
    boost::asio::steady_timer t2(io, std::chrono::milliseconds(100));
    t2.async_wait([&](auto) { write_cut.emit(boost::asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(**first, 2u);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->ok());
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(static_cast<bool>(*wrote));
  }
}

// A read with no cut of its own ends when the task awaiting it is
// cancelled; one whose bytes come is not disturbed by the slot.
TEST(TcpConnTest, ReadEndsWhenItsTaskIsCancelled) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct read" : "ReadSome");
    boost::asio::io_context io;
    Pair p(io);
    Conn& c = *p.conn;
    boost::asio::cancellation_signal cancel;
    std::optional<Result<std::size_t>> first, second;
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          char buf[16];
          first.emplace(co_await readVia(direct, c, buf));
          second.emplace(co_await readVia(direct, c, buf));
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    ASSERT_EQ(::send(p.peer, "hi", 2, 0), 2);
    boost::asio::steady_timer t(io, std::chrono::milliseconds(50));
    t.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(**first, 2u);
    ASSERT_TRUE(second) << "the cancelled read never ended";
    ASSERT_FALSE(second->ok());
    EXPECT_FALSE(Is(second->error(), ErrEOF())) << second->error().message();
  }
}

// A loopback TCP connection: the accepted end as a Conn, the connecting end
// a plain descriptor.
struct TcpPair {
  std::unique_ptr<IoContextTcpConn> conn;
  int peer = -1;
  explicit TcpPair(boost::asio::io_context& io) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    if (fd < 0) std::abort();
    const boost::asio::generic::stream_protocol proto(AF_INET, IPPROTO_TCP);
    conn = std::make_unique<IoContextTcpConn>(IoContextTcpConn::Socket(io.get_executor(), proto, fd), "peer");
  }
  ~TcpPair() {
    if (peer >= 0) ::close(peer);
  }
  void Send(std::string_view s) const {
    if (::send(peer, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) std::abort();
  }
};

#if defined(__SANITIZE_ADDRESS__)
// The loops' reactors take no per-socket locks: the sanitizer build stops a
// loop that starts a wait on another loop's socket, before any harm.
TEST(TcpConnDeathTest, AWaitOnAnotherLoopsSocketStopsTheSanitizerBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        async::Runtime rt(async::RuntimeOptions{.loops = 2});
        TcpPair p(rt.LoopAt(1).IoContext());
        boost::asio::co_spawn(
            rt.LoopAt(0).Executor(),
            [&]() -> async::Task<void> {
              char buf[8];
              (void)co_await p.conn->ReadSome(buf);
            },
            boost::asio::detached);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "socket of another event loop used on loop 0");
}
#endif

// A coroutine reading a socket of another loop is resumed on its own loop,
// which the pending read keeps running.
TEST(TcpConnTest, ReadOfAnotherLoopsSocketResumesOnTheReadersLoop) {
  boost::asio::io_context reader, owner;
  TcpPair p(owner);
  auto owner_running = boost::asio::make_work_guard(owner);
  std::thread owner_thread([&] { owner.run(); });
  std::optional<Result<std::size_t>> got;
  bool on_reader = false;
  boost::asio::co_spawn(
      reader,
      [&]() -> async::Task<void> {
        char buf[8];
        got.emplace(co_await p.conn->ReadSome(buf));
        on_reader = reader.get_executor().running_in_this_thread();
      },
      boost::asio::detached);
  boost::asio::steady_timer later(owner, std::chrono::milliseconds(50));
  later.async_wait([&](auto) { p.Send("hi"); });
  reader.run_for(std::chrono::seconds(5));
  owner_running.reset();
  owner.stop();
  owner_thread.join();
  ASSERT_TRUE(got) << "the reader's loop ran out of work before the read ended";
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ(**got, 2u);
  EXPECT_TRUE(on_reader);
}

// After a read that empties the socket the next one waits for readiness
// instead of trying first; whatever comes later, the peer's end included,
// must still be read, never waited for in vain.
TEST(TcpConnTest, ReadsWithDrainHintsSeeEverythingThatComesAndTheEnd) {
  struct Step {
    std::string send;  // before the read
    bool then_end;     // the peer shuts its side after sending
    std::size_t room;  // read buffer
    std::vector<std::string> reads;  // what the reads give before the end
  };
  const Step cases[] = {
      {"hello", true, 64, {"hello"}},                 // the end comes with the last bytes
      {"0123456789", true, 4, {"0123", "4567", "89"}},  // short of room: bytes left
      {"a", false, 64, {"a"}},                        // drained, nothing more yet
  };
  for (const bool direct : {false, true})
  for (const Step& step : cases) {
    SCOPED_TRACE(step.send + (direct ? " (direct read)" : ""));
    boost::asio::io_context io;
    TcpPair p(io);
    p.conn->EnableDrainHints(/*all_reads=*/true);
    int inq = 0;
    socklen_t len = sizeof inq;
    ASSERT_EQ(::getsockopt(p.conn->NativeHandle(), IPPROTO_TCP, TCP_INQ, &inq, &len), 0);
    EXPECT_EQ(inq, 1);
    p.Send(step.send);
    if (step.then_end) ::shutdown(p.peer, SHUT_WR);
    ::usleep(20000);  // both in the kernel's queue before the first read
    std::vector<std::string> got;
    std::optional<Error> ended;
    bool later_read = false;
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          std::vector<char> buf(step.room);
          for (;;) {
            Result<std::size_t> n = co_await readVia(direct, *p.conn, buf);
            if (!n.ok()) {
              ended = n.error();
              co_return;
            }
            got.emplace_back(buf.data(), *n);
            if (!step.then_end && got.size() == step.reads.size()) {
              // Drained: bytes sent from now on, then the end, still arrive.
              boost::asio::post(io, [&] {
                p.Send("later");
                ::shutdown(p.peer, SHUT_WR);
              });
              Result<std::size_t> m = co_await readVia(direct, *p.conn, buf);
              later_read = m.ok() && std::string_view(buf.data(), *m) == "later";
            }
          }
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, step.reads);
    ASSERT_TRUE(ended) << "a read waited for bytes that had already come";
    EXPECT_TRUE(Is(*ended, ErrEOF())) << ended->message();
    if (!step.then_end) EXPECT_TRUE(later_read);
  }
}

// A reset that comes in with the bytes of a read that noted a drain is not
// counted by the kernel: the plain read after it (all reads noting drains
// turned off, as for a connection handed on) must still fail at once.
TEST(TcpConnTest, APlainReadAfterADrainNotingOneSeesAResetAtOnce) {
  for (const bool direct : {false, true})
  for (const bool all_reads : {false, true}) {
    SCOPED_TRACE(std::string(all_reads ? "every read noted drains, then not" : "one read noted a drain") +
                 (direct ? " (direct reads)" : ""));
    boost::asio::io_context io;
    TcpPair p(io);
    p.conn->EnableDrainHints(all_reads);
    p.Send("last");
    sockaddr reset{};
    reset.sa_family = AF_UNSPEC;  // a TCP socket "connected" to nothing sends a reset
    ASSERT_EQ(::connect(p.peer, &reset, sizeof reset), 0);
    ::usleep(20000);
    {
      // The loop sees the socket's readiness before any read is started, so
      // that no later readiness will come.
      boost::asio::steady_timer keep(io, std::chrono::seconds(1));
      keep.async_wait([](auto) {});
      io.run_for(std::chrono::milliseconds(20));
    }
    io.restart();
    std::optional<Result<std::size_t>> first, second;
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          char buf[64];
          first.emplace(co_await readVia(direct, *p.conn, buf, /*noting=*/!all_reads));
          p.conn->EnableDrainHints(false);
          // (Tried at once: a direct read's answer then comes from the loop.)
          second.emplace(co_await readVia(direct, *p.conn, buf));
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(**first, 4u);
    ASSERT_TRUE(second) << "the read waited for a reset that had already come";
    EXPECT_FALSE(second->ok());
  }
}

TEST(TcpConnTest, SpliceMovesBytesBetweenTheSocketAndAPipeWithoutWaiting) {
  // As in the server: a process with event loops, where a write to a peer
  // that has gone fails instead of ending the process.
  async::Runtime rt(async::RuntimeOptions{.loops = 1});
  boost::asio::io_context io;
  TcpPair p(io);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  ASSERT_TRUE(p.conn->CanSplice());
  char buf[64];

  // Socket to pipe: what has arrived, up to the limit; nothing when empty.
  auto none = p.conn->TrySpliceToPipe(pipe.WriteEnd(), sizeof buf);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0u);
  p.Send("hello, world");
  auto some = p.conn->TrySpliceToPipe(pipe.WriteEnd(), 5);
  ASSERT_TRUE(some.ok()) << some.error().message();
  EXPECT_EQ(*some, 5u);
  EXPECT_EQ(::read(pipe.ReadEnd(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string_view(buf, 5), "hello");

  // Pipe to socket: what the pipe holds reaches the peer.
  ASSERT_EQ(::write(pipe.WriteEnd(), "back", 4), 4);
  auto out = p.conn->TrySpliceFromPipe(pipe.ReadEnd(), 4);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, 4u);
  ASSERT_EQ(::recv(p.peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string_view(buf, 4), "back");

  // A layer over the socket does not splice: it may hold or change bytes.
  PlainLayer layer(std::move(p.conn));
  EXPECT_FALSE(layer.CanSplice());
  auto refused = layer.TrySpliceToPipe(pipe.WriteEnd(), sizeof buf);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrSpliceUnsupported()));
  p.conn.reset(static_cast<IoContextTcpConn*>(layer.Release().release()));

  // The rest, then the peer's end.
  ::shutdown(p.peer, SHUT_WR);
  auto rest = p.conn->TrySpliceToPipe(pipe.WriteEnd(), sizeof buf);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(*rest, 7u);
  EXPECT_EQ(::read(pipe.ReadEnd(), buf, sizeof buf), 7);
  auto end = p.conn->TrySpliceToPipe(pipe.WriteEnd(), sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().message();

  // A peer that reset the connection: splicing to it fails, again and again.
  const linger reset{1, 0};
  ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(p.peer);
  p.peer = -1;
  bool failed = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(pipe.WriteEnd(), "late", 4), 4);
    auto late = p.conn->TrySpliceFromPipe(pipe.ReadEnd(), 4);
    if (!late.ok()) {
      failed = true;
      int held = 0;
      ASSERT_EQ(::ioctl(pipe.ReadEnd(), FIONREAD, &held), 0);
      ASSERT_EQ(::read(pipe.ReadEnd(), buf, static_cast<std::size_t>(held)), held);
    }
  }
  EXPECT_TRUE(failed);
  p.conn->Close();
  EXPECT_FALSE(p.conn->CanSplice());
}

// Readiness waits rely on the loop's own note of an empty socket. They must
// still end for whatever comes, whenever it comes, and not before.
TEST(TcpConnTest, ReadinessWaitsEndForWhatComesAndOnlyThen) {
  enum class Before { kNothing, kBytesSeen, kBytesSeenAndTaken, kReadMetTheEnd, kPlainReads };
  enum class After { kBytes, kEnd };
  struct Case {
    const char* name;
    Before before;
    After after;
    bool at_once;  // readable when the wait starts
  };
  const Case cases[] = {
      {"bytes later", Before::kNothing, After::kBytes, false},
      {"end later", Before::kNothing, After::kEnd, false},
      {"bytes the loop saw before the wait", Before::kBytesSeen, After::kBytes, true},
      {"bytes the loop saw, taken at once", Before::kBytesSeenAndTaken, After::kBytes, false},
      {"after a read that met the end", Before::kReadMetTheEnd, After::kBytes, true},
      {"bytes later, after plain reads", Before::kPlainReads, After::kBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    TcpPair p(io);
    p.conn->EnableDrainHints(/*all_reads=*/true);
    std::optional<Error> woke;
    bool early = false, done = false;
    auto settle = [&]() -> async::Task<void> {
      boost::asio::steady_timer t(io, std::chrono::milliseconds(30));
      co_await t.async_wait(boost::asio::use_awaitable);
    };
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          char buf[64];
          p.Send("req");
          if (!(co_await p.conn->ReadSome(buf)).ok()) co_return;  // emptied the socket
          switch (c.before) {
            case Before::kNothing:
              break;
            case Before::kBytesSeen:
              p.Send("next");
              co_await settle();
              break;
            case Before::kBytesSeenAndTaken:
              p.Send("next");
              co_await settle();
              if (!p.conn->TryRead(buf).ok()) co_return;
              break;
            case Before::kReadMetTheEnd:
              ::shutdown(p.peer, SHUT_WR);
              if ((co_await p.conn->ReadSome(buf)).ok()) co_return;
              break;
            case Before::kPlainReads:
              p.conn->EnableDrainHints(false);
              p.Send("tail");
              co_await settle();
              if (!(co_await p.conn->ReadSome(std::span<char>(buf, 2))).ok()) co_return;
              if (!(co_await p.conn->ReadSome(buf)).ok()) co_return;
              break;
          }
          p.conn->OnReadable([&](Error err) { woke = std::move(err); });
          co_await settle();
          early = woke.has_value();
          if (!c.at_once) {
            if (c.after == After::kBytes) {
              p.Send("more");
            } else {
              ::shutdown(p.peer, SHUT_WR);
            }
            co_await settle();
          }
          done = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done);
    EXPECT_EQ(early, c.at_once) << (c.at_once ? "waited for what was already there" : "woke before anything came");
    ASSERT_TRUE(woke) << "the wait never ended";
    EXPECT_FALSE(static_cast<bool>(*woke)) << woke->message();
  }
}

// A readiness wait ends when the task awaiting it is cancelled.
TEST(TcpConnTest, ReadinessWaitEndsWhenItsTaskIsCancelled) {
  for (const bool after_drain : {false, true}) {
    SCOPED_TRACE(after_drain ? "after a read that noted a drain" : "before any read");
    boost::asio::io_context io;
    TcpPair p(io);
    p.conn->EnableDrainHints(/*all_reads=*/true);
    boost::asio::cancellation_signal cancel;
    std::optional<Error> waited;
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          if (after_drain) {
            char buf[8];
            p.Send("x");
            if (!(co_await p.conn->ReadSome(buf)).ok()) co_return;
          }
          waited.emplace(co_await p.conn->WaitReadable());
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    boost::asio::steady_timer t(io, std::chrono::milliseconds(50));
    t.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(waited) << "the cancelled wait never ended";
    EXPECT_TRUE(Is(*waited, ErrCanceled())) << waited->message();
  }
}

}  // namespace
}  // namespace ferni::lib::net
