/*
 * Tests the HTTP/2 preface check at two levels. The scripted cases choose how the bytes are split
 * into reads and look at what passes, what is logged and whether the connection below is closed.
 * The socket tests put the same layer in front of a running server that speaks both HTTP/1 and
 * h2c, so that a refusal there comes from the layer.
 */
#include "modules/fernihttp/listener_protocols.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/http/response_writer.h"
#include "lib/http/test_util.h"
#include "lib/log/test_util.h"
#include "modules/fernihttp/conn_layer_test_util.h"

namespace ferni::fernihttp {
namespace {

using lib::http::testing::RawClient;
using ::testing::HasSubstr;
using testing::LayeredServer;
using testing::ReadAll;
using testing::RunTask;
using testing::ScriptedConn;

// A listener that is never accepted from: the tests lay connections by hand.
class NoListener final : public lib::net::Listener {
 public:
  lib::async::Task<lib::Result<lib::net::AcceptedConn>> Accept() override { co_return lib::Error("no"); }
  const lib::net::SocketAddress& Addr() const override { return addr_; }
  lib::Error Close() override { return {}; }

 private:
  lib::net::SocketAddress addr_{"tcp", "127.0.0.1:0"};
};

// What one run leaves behind: the bytes the reader got, the error that ended its reading, whether
// the connection below was closed, and the log text.
struct Scripted {
  std::string passed;
  lib::Error err;
  bool closed = false;
  std::string log;
};

// Reads everything through the layer over a connection that delivers reads.
Scripted throughLayer(bool h2_expected, std::deque<std::string> reads) {
  auto out = std::make_shared<lib::log::MemoryWriter>();
  std::shared_ptr<LayeringListener> l =
      NewHTTP2Listener(std::make_shared<NoListener>(), h2_expected, lib::log::Logger(lib::log::NewTestCore(out)));
  Scripted s;
  ReadAll r = RunTask<ReadAll>([&](boost::asio::any_io_executor ex) -> lib::async::Task<ReadAll> {
    auto conn = std::make_unique<ScriptedConn>(ex, reads);
    // WrapConn takes ownership of the connection, so a plain pointer is kept to ask it about
    // closing.
    ScriptedConn* raw = conn.get();
    lib::net::ConnPtr layered = l->WrapConn(std::move(conn));
    ReadAll all = co_await testing::readAll(*layered);
    // Asked before the coroutine ends, while layered still keeps the connection alive.
    s.closed = raw->closed();
    co_return all;
  });
  s.passed = r.bytes;
  s.err = r.err;
  s.log = out->text();
  return s;
}

TEST(HTTP2Listener, MatchesThePrefaceAcrossReads) {
  const std::string preface(kHTTP2Preface);
  std::deque<std::string> one_by_one;
  // Each of the preface's 24 bytes becomes a read of its own, so the match count has to survive
  // from one read to the next.
  for (char c : preface) one_by_one.emplace_back(1, c);
  one_by_one.emplace_back("frames");

  struct Case {
    const char* name;
    bool h2_expected;
    std::deque<std::string> reads;
    std::string passed;  // bytes the reader got before the end
    bool refused;        // closed, with the reader seeing end of file
    const char* log;
  };
  // A refusing read loses all its bytes, while earlier reads have already passed. With h2 only,
  // "PRI * HTTP/2.0\r\n" gets through; the next read, "\r\nXX", matches two more bytes, strays at
  // the first X and is dropped whole. With h1 only, "PRI" and " * HTTP/1.1" match 11 bytes and
  // stray at the 1 where the preface has a 2; that ends the matching for good, so the full preface
  // sent afterwards passes.
  const Case cases[] = {
      {"h2 only: preface and frames in one read", true, {preface + "frames"}, preface + "frames", false, ""},
      {"h2 only: preface one byte per read", true, one_by_one, preface + "frames", false, ""},
      {"h2 only: request line", true, {"GET / HTTP/1.1\r\n"}, "", true,
       "h1 connection detected, but h1 is not enabled"},
      {"h2 only: strays after matching half the preface", true, {"PRI * HTTP/2.0\r\n", "\r\nXX"},
       "PRI * HTTP/2.0\r\n", true, "h1 connection detected, but h1 is not enabled"},
      {"h1 only: preface", false, {preface + "frames"}, "", true,
       "h2/h2c connection detected, but h2/h2c is not enabled"},
      {"h1 only: preface split over reads", false, {"PRI * HTTP/2.0\r\n\r\n", "SM\r\n\r\nframes"},
       "PRI * HTTP/2.0\r\n\r\n", true, "h2/h2c connection detected, but h2/h2c is not enabled"},
      {"h1 only: request line, later reads unexamined", false, {"GET / HTTP/1.1\r\n", preface},
       "GET / HTTP/1.1\r\n" + preface, false, ""},
      {"h1 only: a prefix of the preface, then other bytes", false, {"PRI", " * HTTP/1.1\r\n", preface},
       "PRI * HTTP/1.1\r\n" + preface, false, ""},
  };
  for (const Case& c : cases) {
    Scripted s = throughLayer(c.h2_expected, c.reads);
    EXPECT_EQ(s.passed, c.passed) << c.name;
    // A refusal and a script that has run out both end in EOF, so only the closed flag and the log
    // tell them apart.
    EXPECT_TRUE(lib::Is(s.err, lib::ErrEOF())) << c.name << ": " << s.err.message();
    EXPECT_EQ(s.closed, c.refused) << c.name;
    if (*c.log) {
      EXPECT_THAT(s.log, HasSubstr(c.log)) << c.name;
      EXPECT_THAT(s.log, HasSubstr("\"level\":\"debug\"")) << c.name;
    } else {
      // Connections that pass must not log anything.
      EXPECT_EQ(s.log, "") << c.name;
    }
  }
}

// A server that answers "ok" over HTTP/1 and serves h2c, behind the layer.
std::unique_ptr<LayeredServer> serverFor(bool h2_expected) {
  lib::http::ServerOptions opts;
  // The server itself would accept h2c, so without the layer the preface would be answered on the
  // HTTP/1 port as well.
  opts.protocols.h2c = true;
  opts.handler = lib::http::testing::Handle(
      [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<void> {
        co_await w.Write(std::string_view("ok"));
      });
  return std::make_unique<LayeredServer>(std::move(opts), [h2_expected](std::shared_ptr<lib::net::Listener> l) {
    return NewHTTP2Listener(std::move(l), h2_expected, lib::log::Logger());
  });
}

// The first frame an HTTP/2 server sends is its SETTINGS frame.
bool answersWithSettings(RawClient& c) {
  std::string got = c.ReadToEnd();
  // An HTTP/2 frame starts with a nine-byte header: three bytes of length, then the type at index
  // 3, where 4 means SETTINGS.
  return got.size() >= 9 && got[3] == 0x4;
}

// The explicit length is needed because the literal holds zero bytes: without it the view would
// end at the first one and be empty.
constexpr std::string_view kEmptySettings("\0\0\0\x4\0\0\0\0\0", 9);

TEST(HTTP2Listener, H2cOnlyPortClosesHTTP1Clients) {
  auto server = serverFor(true);
  RawClient h1(server->Port(), std::chrono::seconds(5));
  ASSERT_TRUE(h1.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing at all comes back, not even an HTTP error response, because the layer closes before
  // the server sees the request.
  EXPECT_EQ(h1.ReadToEnd(), "");

  RawClient h2(server->Port(), std::chrono::milliseconds(500));
  // HTTP/2 requires a client to follow the preface with a SETTINGS frame, which may be empty.
  ASSERT_TRUE(h2.Send(std::string(kHTTP2Preface) + std::string(kEmptySettings)));
  EXPECT_TRUE(answersWithSettings(h2));
}

TEST(HTTP2Listener, H2cOnlyPortTakesThePrefaceOneBytePerWrite) {
  auto server = serverFor(true);
  RawClient h2(server->Port(), std::chrono::milliseconds(500));
  for (char c : kHTTP2Preface) {
    ASSERT_TRUE(h2.Send(std::string_view(&c, 1)));
    // The pause makes it likely that each byte arrives as a read of its own; sent back to back,
    // they could be merged into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(h2.Send(kEmptySettings));
  EXPECT_TRUE(answersWithSettings(h2));
}

TEST(HTTP2Listener, H1OnlyPortClosesPrefaceClients) {
  auto server = serverFor(false);
  RawClient h2(server->Port(), std::chrono::seconds(5));
  ASSERT_TRUE(h2.Send(std::string(kHTTP2Preface) + std::string(kEmptySettings)));
  EXPECT_EQ(h2.ReadToEnd(), "");

  // A second client on the same server shows that refusing one connection leaves the port serving
  // others.
  RawClient h1(server->Port());
  ASSERT_TRUE(h1.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<lib::http::testing::RawResponse> resp = h1.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
}

}  // namespace
}  // namespace ferni::fernihttp
