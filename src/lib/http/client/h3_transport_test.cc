/*
 * Drives an HTTP/3 client transport over loopback, mostly against a server in the same process
 * and, where it is installed, against an external one. The in-process server runs on its own
 * runtime, while requests run as coroutines on the fixture's loop and the test body waits for
 * their results. The handler picks its behaviour from the request path; its default path reports
 * what it received in response headers and a trailer, so client-side checks also cover what the
 * server saw. Key material is made once and shared by the suite. Connection counts depend on work
 * still queued on the loop, which is why several tests drain it before closing or counting
 * connections.
 */
#include "lib/http/client/h3_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/crypto/key_encoding.h"
#include "lib/crypto/test_util.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/client/h3_client_internal.h"
#include "lib/http/h3/h3_server.h"
#include "lib/http/test_util.h"
#include "lib/tls/server_config.h"
#include "lib/tls/test_util.h"

namespace ferni::lib::http {
namespace {

using namespace std::chrono_literals;
using crypto::testing::Issued;
using crypto::testing::MakeLeaf;
using crypto::testing::MakeRoot;
using testing::ClientLoop;
using testing::Exchange;
using testing::Got;
using testing::Handle;
using tls::testing::KeyFor;
using tls::testing::PoolOf;

// A body handed out in pieces.
class Pieces final : public Body {
 public:
  Pieces(std::size_t total, char fill) : left_(total), fill_(fill) {}
  // Ends with EOF once the total has been handed out. A read gives at most 7000 bytes whatever the
  // buffer size, so a 10-byte body takes one read plus the EOF, and a 5 MiB body takes at least
  // 749 reads. That makes the sender cope with pieces that do not line up with its own buffer.
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (left_ == 0) co_return ErrEOF();
    const std::size_t n = std::min({left_, buf.size(), std::size_t{7000}});
    std::fill_n(buf.data(), n, fill_);
    left_ -= n;
    co_return n;
  }

 private:
  std::size_t left_;
  char fill_;
};

// Our own HTTP/3 server on a loop of its own.
class H3TestServer {
 public:
  // Throws std::runtime_error when the TLS settings or the listen fail, so a test stops there
  // instead of running against a server that is not up.
  H3TestServer(std::shared_ptr<Handler> handler, tls::ServerSettings settings)
      : rt_(async::RuntimeOptions{1, 2}) {
    ServerOptions o;
    o.handler = std::move(handler);
    http_ = Server::New(std::move(o));
    auto cfg = tls::ServerConfig::New(std::move(settings));
    if (!cfg.ok()) throw std::runtime_error(cfg.error().message());
    h3_ = h3::H3Server::New(http_, *cfg, {});
    // Port 0 lets the system pick a free port. Listen returns the one it got, and URL() builds on
    // it, so tests do not collide on a fixed port.
    auto port = h3_->Listen(rt_.LoopAt(0).Executor(), "127.0.0.1", 0);
    if (!port.ok()) throw std::runtime_error(port.error().message());
    port_ = *port;
  }
  // The order matters: Stop() drains the loop and so needs it still running, and only then is the
  // runtime stopped and joined. A test that already called Stop() is fine, since h3_ is null by
  // then and the second call just drains again.
  ~H3TestServer() {
    Stop();
    rt_.Stop();
    rt_.Join();
  }
  // Ends every connection at once and closes the socket.
  void Stop() {
    if (h3_) h3_->Close();
    h3_.reset();
    async::testing::Drain(rt_.LoopAt(0));
  }
  // Graceful shutdown (GOAWAY, then in-flight requests finish).
  std::future<Error> StartShutdown() {
    // The server is passed as a coroutine parameter and not captured: the frame keeps its own copy
    // of the pointer, while captures would die with the temporary lambda at the first suspension.
    // The context limits the shutdown to 10 seconds.
    return async::SpawnFuture(rt_.LoopAt(0).Executor(), [](std::shared_ptr<h3::H3Server> s) -> async::Task<Error> {
      auto [ctx, cancel] = async::WithTimeout(async::Background(), 10s);
      Error err = co_await s->Shutdown(ctx);
      cancel();
      co_return err;
    }(h3_));
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Declared first, so it is destroyed last, after the servers that run on its loop.
  async::Runtime rt_;
  std::shared_ptr<Server> http_;
  std::shared_ptr<h3::H3Server> h3_;
  int port_ = 0;
};

// What the server saw, the body echoed back, a trailer after it; other
// paths: a big download, a reset, a stall.
std::shared_ptr<Handler> Echo() {
  return Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    // 128 chunks of 64 KiB make 8388608 bytes, the 8 MiB the download test expects. A failed write
    // ends the handler early.
    if (r.url.path == "/big") {
      const std::string chunk(64 * 1024, 'd');
      for (int i = 0; i < 128; ++i)
        if (co_await w.Write(chunk)) co_return;
      co_return;
    }
    if (r.url.path == "/reset") {
      // The flush goes before the abort so that the head and "partial" have a chance to reach the
      // client ahead of the reset.
      co_await w.WriteString("partial");
      (void)co_await ResponseController(w).Flush();
      ResponseController(w).Abort();
      co_return;
    }
    // Leaves the response open after a flushed first piece. The 10 second sleep is longer than the
    // 5 seconds the test waits, so the handler's own return cannot pass for the server going away.
    if (r.url.path == "/stall") {
      co_await w.WriteString("first");
      (void)co_await ResponseController(w).Flush();
      co_await async::Sleep(async::Background(), 10s);
      co_return;
    }
    if (r.url.path == "/abort-unread") {
      // The body piles up unread, then the stream is reset.
      co_await async::Sleep(async::Background(), 30ms);
      ResponseController(w).Abort();
      co_return;
    }
    // Still running when the shutdown test starts its GOAWAY after about 100 ms, and done well
    // within the 10 second shutdown limit.
    if (r.url.path == "/slowish") {
      co_await async::Sleep(async::Background(), 400ms);
      co_await w.WriteString("done");
      co_return;
    }
    // Sends nothing for 2 seconds, far past the 300 ms header timeout the client sets in its test.
    if (r.url.path == "/slow-head") {
      co_await async::Sleep(async::Background(), 2s);
      co_return;
    }
    std::string body;
    // The body is read to its end before the headers are filled in, because the request's trailers
    // follow the body and X-Req-Trailer has to report them.
    Error err = co_await ReadAll(*r.body, body);
    // Announces the trailer before the head goes out. The value is set under the same name after
    // the body has been written, which is what makes it a trailer and not a header.
    w.Header().Set("Trailer", "X-Body-Size");
    w.Header().Set("X-Proto", r.proto);
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Req-Trailer", std::string(r.trailer.Get("X-T")));
    w.Header().Set("X-Err", err ? err.message() : "");
    w.Header().Set("X-SNI", r.tls ? r.tls->server_name : "");
    w.Header().Set("X-Client-Cert",
                   r.tls && !r.tls->peer_certificates.empty() ? r.tls->peer_certificates[0].Subject().common_name : "");
    // (Named: this compiler mishandles temporaries that live across a co_await.)
    const std::string answer = body.size() > 100 ? "size " + std::to_string(body.size()) : body;
    co_await w.WriteString(answer);
    w.Header().Set("X-Body-Size", std::to_string(body.size()));
  });
}

// The PKI is created once for the suite, while the client loop belongs to a single test. Tests
// build their own server and transport, so sessions and pooled connections do not carry over
// between them.
class H3TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPKI({"localhost", "127.0.0.1"}); }
  static void TearDownTestSuite() { delete pki_; }
  static tls::ServerSettings ServerSettings() {
    tls::ServerSettings s;
    s.certificates = {KeyFor(pki_->server)};
    s.alpn_protocols = {"h3"};
    return s;
  }
  // Trusts the suite's root, which the in-process server's certificate has to chain to.
  // NewTransport uses these options by default.
  static H3TransportOptions Trusting() {
    H3TransportOptions o;
    o.tls.roots = PoolOf(pki_->root);
    return o;
  }
  static std::shared_ptr<H3Transport> NewTransport(H3TransportOptions o = Trusting()) {
    auto t = H3Transport::New(std::move(o));
    EXPECT_TRUE(t.ok()) << t.error().message();
    return *t;
  }

  // Runs one exchange to its end and returns the outcome, so the lambda may capture the arguments
  // by reference. The length counts only when a body is given, and -1 stands for an unknown
  // length. The Request lives in the coroutine frame because the exchange keeps using it while
  // suspended.
  Got Fetch(H3Transport& t, const std::string& method, const std::string& url, BodyPtr body = nullptr,
            int64_t length = 0) {
    return loop_.Run([&]() -> async::Task<Got> {
      Request r = *NewRequest(method, url);
      if (body) {
        r.body = body;
        r.content_length = length;
      }
      co_return co_await Exchange(t, r);
    });
  }

  // Runs after the test body's local server and transport are destroyed, so that what they left
  // queued on the loop is run before the loop itself goes.
  void TearDown() override { loop_.Drain(); }

  static testing::TestPKI* pki_;
  ClientLoop loop_;
};

testing::TestPKI* H3TransportTest::pki_ = nullptr;

TEST_F(H3TransportTest, GetReusesTheConnectionAndResumesWithEarlyData) {
  H3TestServer srv(Echo(), ServerSettings());
  auto t = NewTransport();
  Got a = Fetch(*t, "GET", srv.URL("/hello"));
  ASSERT_TRUE(a.err.ok()) << a.err.message();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.proto, "HTTP/3.0");
  EXPECT_EQ(a.alpn, "h3");
  EXPECT_FALSE(a.resumed);
  EXPECT_EQ(a.header.Get("X-Proto"), "HTTP/3.0");
  EXPECT_EQ(a.header.Get("X-SNI"), "");  // an IP address goes without SNI
  // The GET carries no body, so the echoed size is 0. Seeing it shows that a trailer arrives even
  // after an empty body.
  EXPECT_EQ(a.trailer.Get("X-Body-Size"), "0");
  Got b = Fetch(*t, "GET", srv.URL("/again"));
  ASSERT_TRUE(b.err.ok()) << b.err.message();
  // Two requests and still one open connection: the second went over the first one's connection.
  EXPECT_EQ(t->Pool().OpenCount(), 1u);

  // A new connection resumes the session; the GET may go as early data.
  // (Drained first: the connection turns idle on a later turn of its loop.)
  loop_.Drain();
  t->CloseIdleConnections();
  loop_.Drain();
  // With no connection left, the next fetch has to open a new one, so its resumed flag can come
  // only from a stored session. The same transport is kept on purpose, as a new one would have no
  // session to offer.
  EXPECT_EQ(t->Pool().OpenCount(), 0u);
  Got c = Fetch(*t, "GET", srv.URL("/resumed"));
  ASSERT_TRUE(c.err.ok()) << c.err.message();
  EXPECT_TRUE(c.resumed);
  // A POST on a resumed connection waits for the handshake, and arrives.
  loop_.Drain();
  t->CloseIdleConnections();
  loop_.Drain();
  Got d = Fetch(*t, "POST", srv.URL("/post"), BodyFromString("abc"), 3);
  ASSERT_TRUE(d.err.ok()) << d.err.message();
  EXPECT_EQ(d.body, "abc");
  EXPECT_EQ(d.header.Get("X-Method"), "POST");
}

TEST_F(H3TransportTest, LargeBodiesBothWaysAndTrailers) {
  H3TestServer srv(Echo(), ServerSettings());
  auto t = NewTransport();
  // An upload of unknown length, many times the windows, with a trailer.
  Got up = loop_.Run([&]() -> async::Task<Got> {
    Request r = *NewRequest("POST", srv.URL("/up"));
    // 5 << 20 is 5242880 bytes, the number the echo reports both in the body and in the trailer.
    // Length -1 leaves the size undeclared, so the end of the stream alone marks the end of the
    // body.
    r.body = std::make_shared<Pieces>(5 << 20, 'u');
    r.content_length = -1;
    r.trailer.Set("X-T", "sum-1");
    co_return co_await Exchange(*t, r);
  });
  ASSERT_TRUE(up.err.ok()) << up.err.message();
  EXPECT_EQ(up.body, "size 5242880");
  EXPECT_EQ(up.header.Get("X-Err"), "");
  EXPECT_EQ(up.header.Get("X-Req-Trailer"), "sum-1");
  EXPECT_EQ(up.trailer.Get("X-Body-Size"), "5242880");

  // A declared length that the body does not keep fails the exchange.
  Got short_body = Fetch(*t, "POST", srv.URL("/up"), std::make_shared<Pieces>(10, 's'), 20);
  // The body gives 10 bytes against a declared 20. The failure may surface in the exchange or in
  // the body, so the check rejects just one outcome: no error anywhere and the ten bytes echoed
  // back.
  EXPECT_FALSE(short_body.err.ok() && short_body.body_err.ok() && short_body.body == "ssssssssss");

  Got down = Fetch(*t, "GET", srv.URL("/big"));
  ASSERT_TRUE(down.err.ok()) << down.err.message();
  EXPECT_TRUE(down.body_err.ok()) << down.body_err.message();
  // The size and the fill byte are checked apart: a lost or repeated chunk changes the size,
  // foreign bytes show up in the search for anything but 'd'.
  EXPECT_EQ(down.body.size(), 8u << 20);
  EXPECT_EQ(down.body.find_first_not_of('d'), std::string::npos);
}

// Forty uploads of 256 KiB, 10 MiB in total, are reset while their bodies sit unread. Unless those
// bytes are given back to the connection's flow-control window, later uploads on the same
// connection stall.
TEST_F(H3TransportTest, StreamsResetWithUnreadBodiesLeaveTheConnectionWindowOpen) {
  H3TestServer srv(Echo(), ServerSettings());
  H3TransportOptions o = Trusting();
  o.response_header_timeout = kSecond * 20;  // a stalled window fails instead of hanging
  auto t = NewTransport(o);
  // Together far more than the server's connection window can ever be.
  for (int i = 0; i < 40; ++i) {
    Got aborted = Fetch(*t, "POST", srv.URL("/abort-unread"), std::make_shared<Pieces>(256 * 1024, 'a'), 256 * 1024);
    EXPECT_FALSE(aborted.err.ok() && aborted.body_err.ok());
  }
  // One connection carried the whole series, so the upload below meets the window that the aborted
  // streams used.
  EXPECT_EQ(t->Pool().OpenCount(), 1u);
  Got after = Fetch(*t, "POST", srv.URL("/up"), std::make_shared<Pieces>(2 << 20, 'b'), 2 << 20);
  ASSERT_TRUE(after.err.ok()) << after.err.message();
  EXPECT_EQ(after.body, "size 2097152");
}

TEST_F(H3TransportTest, ManyConcurrentStreamsShareConnections) {
  H3TestServer srv(Echo(), ServerSettings());
  H3TransportOptions o = Trusting();
  o.max_conns_per_host = 2;
  auto t = NewTransport(o);
  // Each request carries its own index as the body, so an answer delivered to the wrong stream
  // fails the comparison. Request 299, for example, sends "299" with length 3 and must get "299"
  // back.
  constexpr int kN = 300;
  std::vector<Got> got = loop_.Run([&]() -> async::Task<std::vector<Got>> {
    std::vector<std::shared_ptr<Request>> reqs;
    std::vector<std::future<Got>> pending;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kN; ++i) {
      auto r = std::make_shared<Request>(*NewRequest("POST", srv.URL("/n")));
      r->body = BodyFromString(std::to_string(i));
      r->content_length = static_cast<int64_t>(std::to_string(i).size());
      reqs.push_back(r);
      // The transport and the request go in as parameters, so the spawned coroutine owns
      // references to both. A capture would dangle once this statement ends.
      pending.push_back(async::SpawnFuture(ex, [](std::shared_ptr<H3Transport> t, std::shared_ptr<Request> r)
                                                   -> async::Task<Got> { co_return co_await Exchange(*t, *r); }(t, r)));
    }
    // The futures are completed by coroutines on this same executor. A blocking get() could
    // therefore hold up the work it waits for, so the loop polls and sleeps 1 ms between checks to
    // let them run.
    std::vector<Got> out;
    for (auto& f : pending) {
      while (f.wait_for(0s) != std::future_status::ready) co_await async::Sleep(async::Background(), 1ms);
      out.push_back(f.get());
    }
    co_return out;
  });
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(got[i].err.ok()) << i << ": " << got[i].err.message();
    EXPECT_EQ(got[i].body, std::to_string(i));
  }
  EXPECT_LE(t->Pool().OpenCount(), 2u);
}

TEST_F(H3TransportTest, ResetsTimeoutsAndAVanishingServerEndInErrors) {
  H3TestServer srv(Echo(), ServerSettings());
  H3TransportOptions o = Trusting();
  // Applies to every request of this test, but bounds just the wait for the head. The stalled
  // request below gets its head at once and is not ended by this limit.
  o.response_header_timeout = kMillisecond * 300;
  auto t = NewTransport(o);

  // The server resets the stream after a first piece: the exchange (or
  // its body, when the head got through first) fails with the code.
  Got reset = Fetch(*t, "GET", srv.URL("/reset"));
  // How far the head got before the reset is a matter of timing, so whichever error was set is the
  // one inspected.
  const Error failed = reset.err ? reset.err : reset.body_err;
  const auto* p = As<H3StreamErrorPayload>(failed);
  ASSERT_NE(p, nullptr) << failed.message();
  EXPECT_TRUE(p->remote);
  EXPECT_EQ(p->code, 0x102u);  // H3_INTERNAL_ERROR
  EXPECT_FALSE(IsH3RequestCancelledByPeer(failed));
  // Code 0x10c is H3_REQUEST_CANCELLED. Wrapping it with %w checks that the test for it looks
  // through an error chain and not just at the outermost error.
  EXPECT_TRUE(IsH3RequestCancelledByPeer(
      Errorf("copying: %w", H3StreamError(4, 0x10c, true))));

  Got slow = Fetch(*t, "GET", srv.URL("/slow-head"));
  EXPECT_NE(slow.err.message().find("timeout awaiting response headers"), std::string::npos) << slow.err.message();

  // The server goes away mid-body: the read ends with an error, not a hang.
  auto started = loop_.Start([&]() -> async::Task<Got> {
    Request r = *NewRequest("GET", srv.URL("/stall"));
    co_return co_await Exchange(*t, r);
  });
  // Gives the exchange time to receive "first" and settle into waiting for more of the body before
  // the server is closed.
  std::this_thread::sleep_for(300ms);
  srv.Stop();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  Got gone = started.get();
  EXPECT_TRUE(!gone.err.ok() || !gone.body_err.ok());
  // With nobody listening the next request fails too.
  Got none = Fetch(*t, "GET", srv.URL("/none"));
  EXPECT_FALSE(none.err.ok());
}

// The handler writes without end until a write fails and hands that error to the test through a
// promise. A promise takes one value, so the test sends a single request; a second failing handler
// would make set_value throw.
TEST_F(H3TransportTest, AClientThatGivesUpMidBodyShowsAsCancelledToTheServer) {
  auto failure = std::make_shared<std::promise<Error>>();
  H3TestServer srv(Handle([failure](ResponseWriter& w, Request&) -> async::Task<void> {
                     const std::string chunk(16 * 1024, 'e');
                     for (;;) {
                       if (Error err = co_await w.Write(chunk)) {
                         failure->set_value(err);
                         co_return;
                       }
                     }
                   }),
                   ServerSettings());
  auto t = NewTransport();
  // RoundTrip is called directly, so the body can be closed after one read of at most 1000 bytes,
  // less than one 16 KiB chunk. A full exchange would keep reading the endless response.
  loop_.Run([&]() -> async::Task<int> {
    Request r = *NewRequest("GET", srv.URL("/"));
    Result<ResponsePtr> resp = co_await t->RoundTrip(r);
    EXPECT_TRUE(resp.ok());
    if (resp.ok()) {
      char buf[1000];
      (void)co_await (*resp)->body->Read(std::span<char>(buf, sizeof buf));
      (void)(*resp)->body->Close();
    }
    co_return 0;
  });
  auto got = failure->get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  const Error err = got.get();
  EXPECT_TRUE(IsH3RequestCancelledByPeer(err)) << err.message();
}

TEST_F(H3TransportTest, GoawayLetsTheRequestInFlightFinishAndRetiresTheConnection) {
  H3TestServer srv(Echo(), ServerSettings());
  auto t = NewTransport();
  // Sets up the connection beforehand, so the slow request does not spend the 100 ms below on a
  // handshake.
  ASSERT_TRUE(Fetch(*t, "GET", srv.URL("/warm")).err.ok());
  auto in_flight = loop_.Start([&]() -> async::Task<Got> {
    Request r = *NewRequest("GET", srv.URL("/slowish"));
    co_return co_await Exchange(*t, r);
  });
  std::this_thread::sleep_for(100ms);
  std::future<Error> shut = srv.StartShutdown();
  ASSERT_EQ(in_flight.wait_for(5s), std::future_status::ready);
  Got got = in_flight.get();
  ASSERT_TRUE(got.err.ok()) << got.err.message();
  EXPECT_EQ(got.body, "done");
  // An Error converts to true when it holds a failure, so false means that the shutdown finished
  // within its limit.
  EXPECT_FALSE(shut.get());
  // The connection is retired by work on the loop, so that work has to run before the count is
  // read.
  loop_.Drain();
  EXPECT_EQ(t->Pool().OpenCount(), 0u);
}

TEST_F(H3TransportTest, VerifiesTheServerAndPresentsAClientCertificate) {
  tls::ServerSettings ss = ServerSettings();
  // Applies to all the cases below, so one that expects success must also present a certificate
  // issued under the suite's root.
  ss.client_auth = tls::ClientAuthType::kRequireAndVerifyClientCert;
  ss.client_cas = PoolOf(pki_->root);
  H3TestServer srv(Echo(), ss);

  // Roots that do not cover the server, and a name it is not valid for.
  H3TransportOptions other;
  Issued stranger = MakeRoot("Stranger");
  other.tls.roots = PoolOf(stranger);
  Got untrusted = Fetch(*NewTransport(other), "GET", srv.URL("/"));
  EXPECT_NE(untrusted.err.message().find("certificate"), std::string::npos) << untrusted.err.message();
  H3TransportOptions wrong_name = Trusting();
  wrong_name.tls.server_name = "elsewhere.test";
  Got misnamed = Fetch(*NewTransport(wrong_name), "GET", srv.URL("/"));
  EXPECT_NE(misnamed.err.message().find("certificate"), std::string::npos) << misnamed.err.message();

  // Without a client certificate the server refuses the handshake.
  Got anonymous = Fetch(*NewTransport(), "GET", srv.URL("/"));
  // In TLS 1.3 the client can finish its side of the handshake before the server has judged the
  // missing certificate, so the refusal may show up late. The check rules out a clean 200 and does
  // not ask for a particular error.
  EXPECT_FALSE(anonymous.err.ok() && anonymous.status == 200);

  H3TransportOptions with_cert = Trusting();
  with_cert.tls.certificates = {KeyFor(pki_->client)};
  // The URL still holds the IP address. The explicit name is what gets verified and sent as SNI,
  // hence "localhost" below, where a plain IP target sends none.
  with_cert.tls.server_name = "localhost";
  std::vector<std::string> keylog;
  // The callback refers to the local vector, and the options copied below carry the same callback,
  // so the vector has to outlive both transports.
  with_cert.tls.key_log = [&keylog](std::string_view line) { keylog.emplace_back(line); };
  Got ok = Fetch(*NewTransport(with_cert), "GET", srv.URL("/"));
  ASSERT_TRUE(ok.err.ok()) << ok.err.message();
  EXPECT_EQ(ok.header.Get("X-Client-Cert"), "client.test");
  EXPECT_EQ(ok.header.Get("X-SNI"), "localhost");
  EXPECT_FALSE(keylog.empty());

  // Skipping verification accepts any certificate.
  H3TransportOptions insecure = with_cert;
  // These roots made the first case fail, so success here can come only from the skipped
  // verification. The client certificate is copied along from with_cert, since the server still
  // asks for one.
  insecure.tls.roots = PoolOf(stranger);
  insecure.tls.insecure_skip_verify = true;
  Got skipped = Fetch(*NewTransport(insecure), "GET", srv.URL("/"));
  EXPECT_TRUE(skipped.err.ok()) << skipped.err.message();
}

// Debian's ngtcp2 example server, serving files.
TEST_F(H3TransportTest, FetchesFromGtlsserver) {
  const char* bin = "/usr/sbin/gtlsserver";
  if (::access(bin, X_OK) != 0) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  char tmpl[] = "/tmp/h3-gtlsserver-XXXXXX";
  // mkdtemp writes the final name into the array it is given, so tmpl must be writable and dir can
  // be built only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  std::filesystem::create_directory(dir / "www");
  const std::string big(3 << 20, 'g');
  // These streams are temporaries, flushed and closed at the end of their statement, so the files
  // are complete before the server starts.
  std::ofstream(dir / "www" / "big.bin") << big;
  std::ofstream(dir / "www" / "hello.txt") << "hello from gtlsserver";
  std::ofstream(dir / "key.pem") << *crypto::MarshalPrivateKeyPEM(pki_->server.key);
  std::ofstream(dir / "cert.pem") << crypto::EncodeCertificatesPEM(std::span<const crypto::Certificate>(&pki_->server.cert, 1));
  // A free UDP port.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  ::close(probe);
  const pid_t pid = ::fork();
  // The child must not return into the test framework: either execl replaces it, or _exit(127)
  // ends it without running the parent's exit handlers. Its output goes to /dev/null to keep the
  // test log readable.
  if (pid == 0) {
    const std::string docroot = "--htdocs=" + (dir / "www").string();
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(bin, bin, "-q", docroot.c_str(), "127.0.0.1", port.c_str(), key.c_str(), cert.c_str(), nullptr);
    ::_exit(127);
  }
  auto t = NewTransport();
  const std::string base = "https://localhost:" + port;
  Got hello;
  // Up to 50 tries with 100 ms between them allow at least 5 seconds for start-up. The last result
  // is kept, so a server that does not come up shows its error in the check below.
  for (int i = 0; i < 50; ++i) {  // until it listens
    hello = Fetch(*t, "GET", base + "/hello.txt");
    if (hello.err.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  Got big_got = Fetch(*t, "GET", base + "/big.bin");
  Got missing = Fetch(*t, "GET", base + "/missing");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The child is stopped and the directory removed before the first ASSERT on the results, because
  // a failing ASSERT returns from the test at once and would leave both behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(hello.err.ok()) << hello.err.message();
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello from gtlsserver");
  ASSERT_TRUE(big_got.err.ok()) << big_got.err.message();
  EXPECT_EQ(big_got.body, big);
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace ferni::lib::http
