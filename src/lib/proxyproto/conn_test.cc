/*
 * These tests run a ProxyConn over two kinds of lower connection: a scripted one that answers at
 * once and counts the bytes taken, and one end of a Unix socket pair where real time can pass.
 * Most cases go through the same path: through() builds the layer, runTask() drives it on a
 * private io_context, and drain() reads to the end and returns the bytes, the error and the
 * addresses seen afterwards. The timeout cases instead send from a second thread while the loop
 * runs. The listener test calls WrapConn directly with scripted connections, so no accept takes
 * place.
 */
#include "lib/proxyproto/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "lib/net/tcp_conn.h"

namespace ferni::lib::proxyproto {
namespace {

using namespace std::chrono_literals;

// Plays back scripted reads (each cut to the reader's buffer), then EOF;
// counts what was taken from it.
class ScriptedConn final : public net::Conn {
 public:
  ScriptedConn(boost::asio::any_io_executor ex, std::deque<std::string> reads, std::string remote = "192.0.2.9:5000")
      : ex_(std::move(ex)), reads_(std::move(reads)), remote_(std::move(remote)) {}

  // Completes without suspending, so a header deadline cannot pass between two scripted reads. An
  // entry larger than the buffer stays at the front with its head removed, and the next read
  // continues there.
  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // Reading after Close gives an error other than EOF, which drain reports instead of taking it
    // for a normal end.
    if (closed_) co_return Error("use of closed connection");
    if (reads_.empty()) co_return ErrEOF();
    std::string& next = reads_.front();
    const std::size_t n = std::min(buf.size(), next.size());
    next.copy(buf.data(), n);
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    *taken_ += n;
    co_return n;
  }
  async::Task<Error> Write(std::span<const std::span<const char>>) override { co_return Error(); }
  using Conn::Write;
  async::Task<Error> CloseWrite() override { co_return Error(); }
  // Sets the private flag that stops reads and the shared one that a test can still look at once
  // the connection has been moved away or destroyed.
  void Close() override { *closed_flag_ = closed_ = true; }
  std::string LocalAddr() const override { return "198.51.100.1:443"; }
  std::string RemoteAddr() const override { return remote_; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

  // Shared ownership lets a test keep the counter after handing the connection to a ProxyConn.
  // Fetch it before the move.
  std::shared_ptr<std::size_t> taken() const { return taken_; }
  std::shared_ptr<bool> closedFlag() const { return closed_flag_; }

 private:
  boost::asio::any_io_executor ex_;
  std::deque<std::string> reads_;
  std::string remote_;
  bool closed_ = false;
  std::shared_ptr<std::size_t> taken_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> closed_flag_ = std::make_shared<bool>(false);
};

// Runs one coroutine to completion and returns its result, or rethrows its exception from get().
// The callable is held in `make` until the loop has finished, which matters because a coroutine
// lambda reaches its captures through the lambda object and does not copy them into its frame.
template <class T>
T runTask(std::function<async::Task<T>(boost::asio::any_io_executor)> make) {
  boost::asio::io_context io;
  std::future<T> f = boost::asio::co_spawn(io, make(io.get_executor()), boost::asio::use_future);
  io.run();
  return f.get();
}

struct Outcome {
  std::string bytes;  // everything read until EOF or an error
  std::string err;
  std::string remote, local;
};

// EOF leaves err empty, while any other failure puts its message there. The addresses are taken
// after the loop because they can change once the header has been read.
async::Task<Outcome> drain(net::Conn& c, std::size_t buf_size = 4096) {
  Outcome o;
  std::string buf(buf_size, '\0');
  for (;;) {
    Result<std::size_t> n = co_await c.ReadSome(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!Is(n.error(), ErrEOF())) o.err = n.error().message();
      break;
    }
    o.bytes.append(buf.data(), *n);
  }
  o.remote = c.RemoteAddr();
  o.local = c.LocalAddr();
  co_return o;
}

// The 1s header limit is only a backstop, as scripted reads never wait.
Outcome through(Policy policy, std::deque<std::string> reads, std::size_t buf_size = 4096) {
  return runTask<Outcome>([&](boost::asio::any_io_executor ex) -> async::Task<Outcome> {
    ProxyConn c(std::make_unique<ScriptedConn>(ex, reads), policy, 1s);
    co_return co_await drain(c, buf_size);
  });
}

constexpr const char* kRequest = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr const char* kV1 = "PROXY TCP4 203.0.113.7 10.1.1.1 40000 8443\r\n";

// Runs each policy with and without a header. A served connection must deliver exactly the
// request, and only kUse and kRequire may replace the addresses.
TEST(ProxyConn, PolicyTable) {
  struct Case {
    Policy policy;
    bool header;
    const char* err;  // "" when the connection is served
    const char* remote;
    const char* local;
  };
  const char* kRealR = "192.0.2.9:5000";
  const char* kRealL = "198.51.100.1:443";
  for (const Case& c : std::vector<Case>{
           {Policy::kUse, true, "", "203.0.113.7:40000", "10.1.1.1:8443"},
           {Policy::kUse, false, "", kRealR, kRealL},
           {Policy::kRequire, true, "", "203.0.113.7:40000", "10.1.1.1:8443"},
           {Policy::kRequire, false, "required", kRealR, kRealL},
           {Policy::kIgnore, true, "", kRealR, kRealL},
           {Policy::kIgnore, false, "", kRealR, kRealL},
           {Policy::kReject, true, "not allowed", kRealR, kRealL},
           {Policy::kReject, false, "", kRealR, kRealL},
       }) {
    SCOPED_TRACE(std::string(PolicyName(c.policy)) + (c.header ? " with header" : " without"));
    // Header and request in one piece, and cut into small pieces.
    for (bool pieces : {false, true}) {
      std::deque<std::string> reads;
      const std::string all = (c.header ? std::string(kV1) : std::string()) + kRequest;
      // The 3-byte cut puts the header's end inside a piece: kV1 is 44 bytes, so 14 pieces cover
      // 42 and the next one holds CR, LF and the request's first letter. The layer must split that
      // piece correctly.
      if (pieces)
        for (std::size_t i = 0; i < all.size(); i += 3) reads.push_back(all.substr(i, 3));
      else
        reads.push_back(all);
      Outcome o = through(c.policy, reads);
      // Errors are matched by substring, and a refused connection must not have delivered a single
      // byte of the request.
      if (*c.err) {
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(o.bytes, "");
      } else {
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.bytes, kRequest);
      }
      EXPECT_EQ(o.remote, c.remote);
      EXPECT_EQ(o.local, c.local);
    }
  }
}

// The second header is binary: its length field 0x0011 is 17, made of a 12-byte IPv4 block and a
// 5-byte TLV. The TLV has to be consumed too, or its bytes would show up in front of "GET ".
TEST(ProxyConn, ReadsNothingPastTheHeader) {
  for (std::string header : {std::string(kV1), std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x11", 16) +
                                                   std::string("\xc0\x00\x02\x01\x0a\x00\x00\x01\x04\xd2\x01\xbb", 12) +
                                                   std::string("\x01\x00\x02h2", 5)}) {
    runTask<int>([&](boost::asio::any_io_executor ex) -> async::Task<int> {
      auto below = std::make_unique<ScriptedConn>(ex, std::deque<std::string>{header + kRequest});
      std::shared_ptr<std::size_t> taken = below->taken();
      ProxyConn c(std::move(below), Policy::kUse, 0s);
      char buf[4];
      Result<std::size_t> n = co_await c.ReadSome(buf);
      // An EXPECT is used because the ASSERT macros return from the function, which a coroutine
      // does not allow. The value is therefore guarded by a separate check.
      EXPECT_TRUE(n.ok());
      if (n.ok()) EXPECT_EQ(std::string(buf, *n), "GET ");
      // The header, then only what the reader asked for.
      EXPECT_EQ(*taken, header.size() + 4);
      EXPECT_NE(c.RemoteAddr(), "192.0.2.9:5000");
      co_return 0;
    });
  }
}

TEST(ProxyConn, BytesThatAreNoHeaderReachTheReader) {
  // Openings that look like a header for a while, in a reader's buffer too
  // small for them.
  for (const char* data : {"PROXX / HTTP/1.1\r\n\r\n", "\r\n\r\n\r\nmore", "P", "\x16\x03\x01\x00\x10hello"}) {
    // With a 2-byte buffer, bytes held back during detection have to be handed out over several
    // reads. "\r\n\r\n\r\n" parts from the binary signature at its fifth byte, and "P" reaches EOF
    // while still undecided, which must not count as an error.
    Outcome o = through(Policy::kUse, {data}, 2);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.bytes, data);
  }
}

TEST(ProxyConn, BrokenHeadersFailTheConnection) {
  for (std::deque<std::string> reads : std::vector<std::deque<std::string>>{
           {"PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n", kRequest},
           {"PROXY TCP4 1.2.3.4"},                                   // ends mid-header
           {std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x20", 16)},  // TLVs missing
       }) {
    // kIgnore drops only the addresses of a valid header. A malformed or truncated one still fails
    // the connection, just as under kUse.
    for (Policy p : {Policy::kUse, Policy::kIgnore}) {
      Outcome o = through(p, reads);
      EXPECT_NE(o.err, "") << reads.front();
      EXPECT_EQ(o.bytes, "");
    }
  }
}

TEST(ProxyConn, SkipPassesEverything) {
  Outcome o = through(Policy::kSkip, {std::string(kV1) + kRequest});
  EXPECT_EQ(o.bytes, std::string(kV1) + kRequest);
  EXPECT_EQ(o.remote, "192.0.2.9:5000");
}

// Over a real socket, for the header timeout.
struct SocketPair {
  int peer = -1;
  net::ConnPtr conn;
  // The connection takes over fds[0] and closes it, while fds[1] stays with this struct as the
  // remote end. The io_context must outlive the pair.
  SocketPair(boost::asio::io_context& io) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer = fds[1];
    boost::asio::generic::stream_protocol::socket s(io, boost::asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    conn = net::NewTcpConn(std::move(s), "peer");
  }
  ~SocketPair() { ::close(peer); }
  // MSG_NOSIGNAL keeps a send to an already closed connection from killing the test process with
  // SIGPIPE. The result is dropped because such a send may fail legitimately.
  void send(std::string_view s) const { (void)!::send(peer, s.data(), s.size(), MSG_NOSIGNAL); }
};

// The deadline is 100ms and the late bytes follow at 400ms. "PRO" could still be something else
// when time runs out, so it is kept and joins "FIND" as "PROFIND". "PROXY TCP4 1.2" has already
// begun a header, so the same delay is an error there.
TEST(ProxyConn, HeaderTimeout) {
  struct Case {
    const char* name;
    Policy policy;
    std::string early;  // sent at once
    std::string late;   // sent after the timeout
    std::string want_bytes;
    const char* want_err;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing in time is no header", Policy::kUse, "", "hello", "hello", ""},
           {"a partial opening is kept", Policy::kUse, "PRO", "FIND", "PROFIND", ""},
           {"required header missing", Policy::kRequire, "", "", "", "required"},
           {"header cut short", Policy::kUse, "PROXY TCP4 1.2", " 5.6.7.8 1 2\r\n", "", "timeout"},
       }) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    SocketPair sp(io);
    net::ConnPtr layered = NewConn(std::move(sp.conn), c.policy, 100ms);
    // The layer must still offer readiness waits when the connection below has them.
    EXPECT_NE(dynamic_cast<net::ReadinessWaiter*>(layered.get()), nullptr);
    sp.send(c.early);
    // The thread uses `sp` and `c` by reference, so it is joined before either goes out of scope.
    // Its shutdown supplies the EOF that ends drain, and with it io.run(), in the cases that are
    // served.
    std::thread late([&] {
      std::this_thread::sleep_for(400ms);
      sp.send(c.late);
      ::shutdown(sp.peer, SHUT_WR);
    });
    std::future<Outcome> f = boost::asio::co_spawn(io, drain(*layered), boost::asio::use_future);
    io.run();
    late.join();
    Outcome o = f.get();
    EXPECT_EQ(o.bytes, c.want_bytes);
    if (*c.want_err)
      EXPECT_NE(o.err.find(c.want_err), std::string::npos) << o.err;
    else
      EXPECT_EQ(o.err, "");
  }
}

class FakeListener final : public net::Listener {
 public:
  async::Task<Result<net::AcceptedConn>> Accept() override { co_return Error("no"); }
  const net::SocketAddress& Addr() const override { return addr_; }
  Error Close() override { return {}; }

 private:
  net::SocketAddress addr_{"tcp", "198.51.100.1:443"};
};

TEST(ProxyListener, AsksThePolicyPerConnection) {
  std::vector<ConnAddrs> asked;
  Listener l(std::make_shared<FakeListener>(), [&](const ConnAddrs& a) -> Result<Policy> {
    // Recorded before the verdict, so the refused connection is asked[0] and the served one
    // asked[1].
    asked.push_back(a);
    if (a.remote == "192.0.2.66:1") return Error("cannot decide");
    return a.remote == "192.0.2.9:5000" ? Policy::kUse : Policy::kSkip;
  }, 1s);
  runTask<int>([&](boost::asio::any_io_executor ex) -> async::Task<int> {
    // A policy error fails that connection alone (closing it).
    auto bad = std::make_unique<ScriptedConn>(ex, std::deque<std::string>{kRequest}, "192.0.2.66:1");
    // Taken before the move, since WrapConn receives ownership of the connection.
    std::shared_ptr<bool> closed = bad->closedFlag();
    net::ConnPtr failed = l.WrapConn(std::move(bad));
    Outcome fo = co_await drain(*failed);
    EXPECT_EQ(fo.err, "cannot decide");
    EXPECT_TRUE(*closed);

    net::ConnPtr used = l.WrapConn(std::make_unique<ScriptedConn>(ex, std::deque<std::string>{std::string(kV1) + kRequest}));
    Outcome uo = co_await drain(*used);
    EXPECT_EQ(uo.bytes, kRequest);
    EXPECT_EQ(uo.remote, "203.0.113.7:40000");

    auto plain = std::make_unique<ScriptedConn>(ex, std::deque<std::string>{kRequest}, "192.0.2.10:7");
    // Kept to compare identity: under kSkip the very same object must come back, not a layer
    // around it.
    net::Conn* raw = plain.get();
    EXPECT_EQ(l.WrapConn(std::move(plain)).get(), raw);  // SKIP: unwrapped
    co_return 0;
  });
  // ASSERT stops here on a wrong count, before the indexing below could run past the vector.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].network, "tcp");
  EXPECT_EQ(asked[1].remote, "192.0.2.9:5000");
  EXPECT_EQ(asked[1].local, "198.51.100.1:443");
}

TEST(Policy, Names) {
  for (Policy p : {Policy::kUse, Policy::kIgnore, Policy::kReject, Policy::kRequire, Policy::kSkip})
    EXPECT_EQ(PolicyByName(PolicyName(p)), p);
  EXPECT_EQ(PolicyByName("use"), std::nullopt);
  // Pins kUse to zero, so a value-initialized Policy means kUse.
  EXPECT_EQ(static_cast<int>(Policy::kUse), 0);
}

}  // namespace
}  // namespace ferni::lib::proxyproto
