/*
 * Runs the HTTP/2 client through a real Transport against a local TestServer, in the clear and
 * over TLS. Most requests go to the Echo handler, which reports in response headers what the
 * server saw, so the tests can check both directions from the client's side. The X-Remote header
 * and the pool's open count tell whether requests shared a connection.
 */
#include "lib/http/h2/h2_client_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "lib/async/timer.h"
#include "lib/crypto/test_util.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/client/transport.h"
#include "lib/http/test_util.h"

namespace ferni::lib::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientLoop;
using testing::Handle;
using testing::TestServer;
using testing::Exchange;
using testing::Got;


// A body handed out in pieces, of unknown length.
class Pieces final : public Body {
 public:
  explicit Pieces(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  // Gives out one part per call whatever the size of buf, so each part is expected to fit. An
  // empty part would read as zero bytes without being the end.
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (next_ == parts_.size()) co_return ErrEOF();
    const std::string& p = parts_[next_++];
    std::memcpy(buf.data(), p.data(), std::min(p.size(), buf.size()));
    co_return std::min(p.size(), buf.size());
  }

 private:
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
};

// The request as the server saw it, the body echoed, a trailer back.
std::shared_ptr<Handler> Echo() {
  return Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string body;
    // The request trailer arrives after the body, so the body has to be read to its end before
    // X-Req-Trailer can be filled in.
    Error err = co_await ReadAll(*r.body, body);
    // Announces the trailer before the body starts; the X-Body-Size set after the write then goes
    // out behind the body.
    w.Header().Set("Trailer", "X-Body-Size");
    w.Header().Set("X-Proto", r.proto);
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("X-Length", std::to_string(r.content_length));
    w.Header().Set("X-Req-Trailer", std::string(r.trailer.Get("X-T")));
    w.Header().Set("X-Err", err ? err.message() : "");
    // 5 MiB is more than the client's 2 MiB stream window, so the response completes only if the
    // client reopens the window as it reads.
    if (r.url.path == "/big") body = std::string(5 << 20, 'b');
    co_await w.WriteString(body);
    w.Header().Set("X-Body-Size", std::to_string(body.size()));
  });
}

ServerOptions H2c(std::shared_ptr<Handler> h) {
  ServerOptions o;
  o.handler = std::move(h);
  o.protocols.h2c = true;
  return o;
}

// Transports register the HTTP/2 client themselves; registering again is
// harmless and makes these tests independent of the order they run in.
class H2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterH2Client(); }
};

// Makes the client speak HTTP/2 on a plain connection, where there is no TLS handshake to
// negotiate it.
TransportOptions PriorKnowledge() {
  TransportOptions o;
  o.h2c = true;
  return o;
}

std::string Url(int port, std::string_view path) { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

TEST_F(H2ClientTest, ExchangesMultiplexedOnOneConnection) {
  TestServer srv(H2c(Echo()));
  ClientLoop loop;
  Transport t(PriorKnowledge());
  auto got = loop.Run([&]() -> async::Task<std::vector<Got>> {
    std::vector<Request> reqs;
    reqs.push_back(*NewRequest("GET", Url(srv.Port(), "/a")));
    reqs.push_back(*NewRequest("POST", Url(srv.Port(), "/b"), BodyFromString("sized body")));
    // Matches the ten characters of "sized body" and comes back as X-Length "10". The Pieces
    // request sets no length, and the server reports -1 for it.
    reqs.back().content_length = 10;
    reqs.push_back(*NewRequest("PUT", Url(srv.Port(), "/c"), std::make_shared<Pieces>(std::vector<std::string>{"one,", "two"})));
    reqs.back().trailer.Set("X-T", "tail");
    reqs.push_back(*NewRequest("GET", Url(srv.Port(), "/big")));
    // Once a connection stands, the rest go at once and share it.
    Request first = *NewRequest("GET", Url(srv.Port(), "/first"));
    (void)co_await Exchange(t, first);
    std::vector<std::future<Got>> futures;
    auto ex = co_await boost::asio::this_coro::executor;
    for (auto& r : reqs) futures.push_back(async::SpawnFuture(ex, Exchange(t, r)));
    std::vector<Got> out;
    // Polls with a short sleep because a blocking get() would hold the thread running this
    // coroutine, which the exchanges may need to make progress.
    for (auto& f : futures) {
      while (f.wait_for(0s) != std::future_status::ready) co_await async::Sleep(async::Background(), 1ms);
      out.push_back(f.get());
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 4u);
  for (const Got& g : got) {
    EXPECT_FALSE(g.err) << g.err.message();
    EXPECT_FALSE(g.body_err) << g.body_err.message();
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.proto, "HTTP/2.0");
    EXPECT_EQ(g.header.Get("X-Proto"), "HTTP/2.0");
    // The remote address includes the client's port, so equal values mean that the requests came
    // over the same connection.
    EXPECT_EQ(g.header.Get("X-Remote"), got[0].header.Get("X-Remote"));
    EXPECT_EQ(g.trailer.Get("X-Body-Size"), std::to_string(g.body.size()));
  }
  EXPECT_EQ(got[1].body, "sized body");
  EXPECT_EQ(got[1].header.Get("X-Length"), "10");
  EXPECT_EQ(got[2].body, "one,two");
  EXPECT_EQ(got[2].header.Get("X-Length"), "-1");
  EXPECT_EQ(got[2].header.Get("X-Req-Trailer"), "tail");
  // The whole body arrived, well past the first window.
  EXPECT_EQ(got[3].body.size(), std::size_t{5 << 20});
  EXPECT_EQ(t.Pool().OpenCount(), 1u);
  loop.Drain();
}

TEST_F(H2ClientTest, NegotiatedByAlpnOverTls) {
  auto root = crypto::testing::MakeRoot("root");
  auto leaf = crypto::testing::MakeLeaf(root, {"127.0.0.1"});
  tls::ServerSettings settings;
  settings.certificates.push_back(*tls::CertifiedKey::New({leaf.cert}, leaf.key));
  // The server offers both protocols, so the HTTP/2 result checked below comes from the
  // negotiation.
  settings.alpn_protocols = {"h2", "http/1.1"};
  ServerOptions so;
  so.handler = Echo();
  so.protocols.h2 = true;
  TestServer srv(std::move(so));
  // Port 0 lets the system pick a free port; the address is read back from the listener.
  auto l = std::move(*ListenTCP("127.0.0.1:0"));
  testing::ServeTLS(srv.runtime(), srv.server().shared_from_this(), l.get(), *tls::ServerConfig::New(settings));
  const std::string addr = l->Addr().address;

  TransportOptions o;
  auto pool = std::make_shared<crypto::CertPool>();
  // The leaf certificate is signed by a root made for this test, so the client has to be told to
  // trust it.
  pool->Add(root.cert);
  o.tls.roots = pool;
  ClientLoop loop;
  {
    // Lives in its own scope so that the client side is gone before the listener and server shut
    // down.
    Transport t(o);
    Got g = loop.Run([&]() -> async::Task<Got> {
      Request r = *NewRequest("POST", "https://" + addr + "/", BodyFromString("secret"));
      co_return co_await Exchange(t, r);
    });
    EXPECT_FALSE(g.err) << g.err.message();
    EXPECT_EQ(g.proto, "HTTP/2.0");
    EXPECT_EQ(g.body, "secret");
    loop.Drain();
  }
  (void)l->Close();
  srv.server().Close();
  srv.runtime().Stop();
  srv.runtime().Join();
}

TEST_F(H2ClientTest, GoawayRetiresTheConnection) {
  ServerOptions so = H2c(Echo());
  // Far shorter than the 800 ms pause below, which leaves the server time to drop the idle
  // connection.
  so.idle_timeout = kMillisecond * 200;
  TestServer srv(std::move(so));
  ClientLoop loop;
  Transport t(PriorKnowledge());
  auto fetch = [&] {
    return loop.Run([&]() -> async::Task<Got> {
      Request r = *NewRequest("GET", Url(srv.Port(), "/"));
      co_return co_await Exchange(t, r);
    });
  };
  Got first = fetch();
  ASSERT_FALSE(first.err);
  std::this_thread::sleep_for(800ms);  // the server says GOAWAY and closes
  Got second = fetch();
  ASSERT_FALSE(second.err) << second.err.message();
  // A different client port shows that the second request opened a new connection and did not fail
  // on the retired one.
  EXPECT_NE(first.header.Get("X-Remote"), second.header.Get("X-Remote"));
  loop.Drain();
}

TEST_F(H2ClientTest, ResetsAndCancellation) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/abort") {
      co_await w.WriteString("partial");
      // Pushes the head and "partial" out before the abort. The client then gets a response
      // without an error, and the failure shows up while it reads the body.
      co_await ResponseController(w).Flush();
      ResponseController(w).Abort();
      co_return;
    }
    (void)co_await async::Sleep(r.Context(), 10s);
  })));
  ClientLoop loop;
  Transport t(PriorKnowledge());
  Got aborted = loop.Run([&]() -> async::Task<Got> {
    Request r = *NewRequest("GET", Url(srv.Port(), "/abort"));
    co_return co_await Exchange(t, r);
  });
  EXPECT_FALSE(aborted.err);
  EXPECT_TRUE(aborted.body_err);
  // The client puts the name of the HTTP/2 reset code into its stream error, so the code the
  // server sent can be checked by text.
  EXPECT_NE(aborted.body_err.message().find("INTERNAL_ERROR"), std::string::npos) << aborted.body_err.message();

  Got canceled = loop.Run([&]() -> async::Task<Got> {
    Request r = *NewRequest("GET", Url(srv.Port(), "/wait"));
    // The handler would wait 10 seconds, so the 100 ms deadline is what ends this exchange, before
    // a response head exists.
    auto [ctx, cancel] = async::WithTimeout(async::Background(), 100ms);
    r.SetContext(ctx);
    Got g = co_await Exchange(t, r);
    cancel();
    co_return g;
  });
  EXPECT_TRUE(Is(canceled.err, ErrDeadlineExceeded())) << canceled.err.message();
  // The connection serves on.
  Got after = loop.Run([&]() -> async::Task<Got> {
    Request r = *NewRequest("GET", Url(srv.Port(), "/abort"));
    co_return co_await Exchange(t, r);
  });
  EXPECT_FALSE(after.err);
  // Still one connection after a server reset and a client timeout: each ended its own stream
  // only.
  EXPECT_EQ(t.Pool().OpenCount(), 1u);
  loop.Drain();
}

}  // namespace
}  // namespace ferni::lib::http
