/*
 * Tests the layer that answers plain HTTP on an HTTPS port. The scripted cases feed chosen reads
 * through a wrapped connection and compare three things: the bytes the reader gets, the error that
 * ends its reading and the bytes written back to the peer. They cover redirected requests, traffic
 * that passes, and requests that fail without an answer. The last test runs the wrapper in front
 * of a real server.
 */
#include "modules/fernihttp/listenerwrappers/http_redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/lexer.h"
#include "lib/http/response_writer.h"
#include "lib/http/test_util.h"
#include "modules/fernihttp/conn_layer_test_util.h"
#include "modules/fernihttp/listenerwrappers/tls_placeholder.h"

namespace ferni::fernihttp {
namespace {

using lib::http::testing::RawClient;
using testing::ReadAll;
using testing::RunTask;
using testing::ScriptedConn;

// Gives WrapListener something to wrap; the scripted tests call WrapConn themselves, so Accept is
// not reached.
class NoListener final : public lib::net::Listener {
 public:
  lib::async::Task<lib::Result<lib::net::AcceptedConn>> Accept() override { co_return lib::Error("no"); }
  const lib::net::SocketAddress& Addr() const override { return addr_; }
  lib::Error Close() override { return {}; }

 private:
  lib::net::SocketAddress addr_{"tcp", "127.0.0.1:0"};
};

// Goes through the module's own WrapListener, so that a limit of 0 becomes the 1 MiB default just
// as it does in a configured server.
std::shared_ptr<LayeringListener> redirectListener(int64_t max_header_bytes) {
  HTTPRedirectListenerWrapper w;
  w.max_header_bytes = max_header_bytes;
  auto l = std::dynamic_pointer_cast<LayeringListener>(w.WrapListener(std::make_shared<NoListener>()));
  // Throws because gtest's ASSERT macros work only in functions that return void.
  if (!l) throw std::runtime_error("the redirect listener lays no connections");
  return l;
}

// The two directions of one run: what the reader above the layer got, and what the layer wrote to
// the peer.
struct Scripted {
  ReadAll read;
  std::string written;
};

// Reads everything through the redirect layer, with a reader's buffer of
// buf_size bytes.
Scripted throughRedirect(std::deque<std::string> reads, int64_t max_header_bytes = 0, std::size_t buf_size = 4096) {
  std::shared_ptr<LayeringListener> l = redirectListener(max_header_bytes);
  Scripted s;
  s.read = RunTask<ReadAll>([&](boost::asio::any_io_executor ex) -> lib::async::Task<ReadAll> {
    auto conn = std::make_unique<ScriptedConn>(ex, reads);
    // Taken before the connection is moved into the layer; the shared string is then read once
    // reading has ended.
    std::shared_ptr<std::string> written = conn->written();
    lib::net::ConnPtr layered = l->WrapConn(std::move(conn));
    ReadAll all = co_await testing::readAll(*layered, buf_size);
    s.written = *written;
    co_return all;
  });
  return s;
}

TEST(HTTPRedirectListener, AnswersPlainRequestsWithARedirect) {
  struct Case {
    const char* name;
    std::deque<std::string> reads;
    std::string location;
  };
  // "HEA" is too short to judge, so the layer reads on until it has five bytes and finds "HEAD ".
  // In the absolute form other.test wins over the Host header's x, and the body "abc" plays no
  // part. For "*" no path is added after the host.
  const Case cases[] = {
      {"origin form", {"GET /x?y=1 HTTP/1.1\r\nHost: example.com:8443\r\n\r\n"}, "https://example.com:8443/x?y=1"},
      {"head split over reads", {"HEA", "D /a%20b HTTP/1.1\r\nHo", "st: [::1]:8443\r\n", "\r\n"},
       "https://[::1]:8443/a%20b"},
      {"absolute form names the host", {"POST http://other.test/p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
       "https://other.test/p"},
      {"asterisk form", {"OPTIONS * HTTP/1.1\r\nHost: h:1\r\n\r\n"}, "https://h:1"},
  };
  for (const Case& c : cases) {
    Scripted s = throughRedirect(c.reads);
    EXPECT_EQ(s.read.bytes, "") << c.name;
    // Even a successful redirect ends in an error, which keeps the reader above from treating the
    // connection as usable.
    EXPECT_EQ(s.read.err.message(), "redirected HTTP request on HTTPS port") << c.name;
    EXPECT_EQ(s.written, "HTTP/1.0 308 Permanent Redirect\r\nLocation: " + c.location +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << c.name;
  }
}

TEST(HTTPRedirectListener, PassesOtherTrafficUntouched) {
  // The start of a TLS ClientHello record.
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    std::deque<std::string> reads;
    std::size_t buf_size;
  };
  // With a two-byte buffer the layer sniffs five bytes into its own storage and hands them out as
  // 2, 2 and 1 before reading straight through. "DELETE" is plain HTTP too, but "DELET" is not
  // among the openings looked for, so it passes.
  const Case cases[] = {
      {"TLS ClientHello", {hello, "more"}, 4096},
      {"sniffed bytes over several reads", {"\x16\x03", "\x01", "\x02\x05 rest"}, 4096},
      {"a reader's buffer smaller than the sniff", {hello}, 2},
      {"another method", {"DELETE /x HTTP/1.1\r\n\r\n"}, 4096},
  };
  for (const Case& c : cases) {
    std::string all;
    for (const std::string& r : c.reads) all += r;
    Scripted s = throughRedirect(c.reads, 0, c.buf_size);
    EXPECT_EQ(s.read.bytes, all) << c.name;
    EXPECT_TRUE(lib::Is(s.read.err, lib::ErrEOF())) << c.name << ": " << s.read.err.message();
    EXPECT_EQ(s.written, "") << c.name;
  }
}

TEST(HTTPRedirectListener, FailsWithoutAnswerOnUnreadableRequests) {
  struct Case {
    const char* name;
    std::deque<std::string> reads;
    int64_t limit;
    std::string err;
  };
  // 236 bytes in all, well beyond the limit of 100 used below.
  const std::string big_head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  // In small reads, 50 bytes come first and the next read may take only the 50 still allowed; the
  // head is then incomplete at 100 and fails. "GET" ends before five bytes are there, so the
  // reader sees the connection's own EOF, not the redirect's error.
  const Case cases[] = {
      {"head beyond the byte limit", {big_head}, 100, "couldn't read HTTP request"},
      {"head beyond the limit, in small reads", {big_head.substr(0, 50), big_head.substr(50)}, 100,
       "couldn't read HTTP request"},
      {"head ends before its end", {"GET / HTTP/1.1\r\nHost: h\r\n"}, 0, "couldn't read HTTP request"},
      {"malformed head", {"GET / HTTP/1.1\r\nHost h\r\n\r\n"}, 0, "couldn't read HTTP request"},
      {"no host to redirect to", {"GET / HTTP/1.0\r\n\r\n"}, 0, "couldn't read HTTP request"},
      {"fewer than five bytes", {"GET"}, 0, "EOF"},
  };
  for (const Case& c : cases) {
    Scripted s = throughRedirect(c.reads, c.limit);
    EXPECT_EQ(s.read.bytes, "") << c.name;
    EXPECT_EQ(s.read.err.message(), c.err) << c.name;
    EXPECT_EQ(s.written, "") << c.name;
  }
  // Exactly at the limit the head still counts.
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // The head is 27 bytes long, and so is the limit: the scan for a complete head comes before the
  // check that the limit is used up.
  EXPECT_EQ(throughRedirect({head}, int64_t(head.size())).read.err.message(), "redirected HTTP request on HTTPS port");
}

TEST(HTTPRedirectListener, ServesOverRealSockets) {
  HTTPRedirectListenerWrapper w;
  lib::http::ServerOptions opts;
  opts.handler = lib::http::testing::Handle(
      [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<void> {
        co_await w.Write(std::string_view("served"));
      });
  testing::LayeredServer server(std::move(opts), [&](std::shared_ptr<lib::net::Listener> l) {
    return std::dynamic_pointer_cast<LayeringListener>(w.WrapListener(std::move(l)));
  });

  RawClient plain(server.Port());
  ASSERT_TRUE(plain.Send("GET /x?y=1 HTTP/1.1\r\nHost: example.com:8443\r\n\r\n"));
  std::optional<lib::http::testing::RawResponse> resp = plain.ReadResponse();
  ASSERT_TRUE(resp);
  // The redirect is written as HTTP/1.0, which helps tell it from an answer by the server behind
  // the layer.
  EXPECT_EQ(resp->proto, "HTTP/1.0");
  EXPECT_EQ(resp->status, 308);
  EXPECT_EQ(resp->reason, "Permanent Redirect");
  EXPECT_EQ(resp->Get("Location"), "https://example.com:8443/x?y=1");
  EXPECT_EQ(resp->body, "");
  EXPECT_TRUE(plain.PeerClosed());

  // What does not open like a plain request reaches the server as sent.
  RawClient other(server.Port());
  // The server here speaks plain HTTP, so a request the layer lets through can be seen to arrive:
  // "PATCH" is not a known opening, and the handler answers it.
  ASSERT_TRUE(other.Send("PATCH /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  resp = other.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "served");
}

}  // namespace
}  // namespace ferni::fernihttp
