// The transport over TLS, directly and through forward proxies.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/crypto/test_util.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/client/transport.h"
#include "lib/http/test_util.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http {
namespace {

using crypto::testing::Issued;
using crypto::testing::MakeLeaf;
using crypto::testing::MakeRoot;
using testing::ClientLoop;
using testing::Handle;
using testing::Got;

// The chain holds the leaf alone, so a peer can verify it only when its own pool contains the
// issuer.
std::shared_ptr<const tls::CertifiedKey> KeyFor(const Issued& issued) {
  return *tls::CertifiedKey::New({issued.cert}, issued.key);
}

std::shared_ptr<const crypto::CertPool> PoolOf(const Issued& root) {
  auto pool = std::make_shared<crypto::CertPool>();
  pool->Add(root.cert);
  return pool;
}

// Reports what the server saw of the TLS connection.
std::shared_ptr<Handler> TlsEcho() {
  // Headers are set before the body is written, because the first write may send the head. X-SNI,
  // X-ALPN and X-Client-Cert stay absent when the request did not come over TLS.
  return Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    w.Header().Set("X-Remote", r.remote_addr);
    if (r.tls) {
      w.Header().Set("X-SNI", r.tls->server_name);
      w.Header().Set("X-ALPN", r.tls->negotiated_protocol);
      w.Header().Set("X-Client-Cert",
                     r.tls->peer_certificates.empty() ? "" : r.tls->peer_certificates[0].Subject().common_name);
    }
    co_await w.WriteString("secure");
  });
}

// A TLS server for one test.
class TlsServer {
 public:
  // Failures throw, since a constructor has no other way to report them and a half-built server
  // would make the test fail somewhere less obvious.
  explicit TlsServer(tls::ServerSettings settings) : rt_(async::RuntimeOptions{1, 2}) {
    auto cfg = tls::ServerConfig::New(std::move(settings));
    if (!cfg.ok()) throw std::runtime_error(cfg.error().message());
    // Port 0 lets the kernel pick a free port, which is read back from the listener's address
    // below.
    auto l = ListenTCP("127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    ServerOptions so;
    so.handler = TlsEcho();
    so.protocols.h2 = true;
    server_ = Server::New(std::move(so));
    // The accept side gets a plain pointer to the listener, so listener_ has to stay alive until
    // the runtime has stopped.
    testing::ServeTLS(rt_, server_, listener_.get(), *cfg);
    const std::string& a = listener_->Addr().address;
    port_ = std::stoi(a.substr(a.rfind(':') + 1));
  }
  // The order matters: server and listener close first, then the runtime is stopped and joined,
  // and only after that are the members destroyed, when its threads can no longer use them.
  ~TlsServer() {
    server_->Close();
    (void)listener_->Close();
    rt_.Stop();
    rt_.Join();
  }
  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  async::Runtime rt_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<Server> server_;
  int port_ = 0;
};

class TransportTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPKI({"a.test", "127.0.0.1"}); }
  static void TearDownTestSuite() { delete pki_; }
  static tls::ServerSettings ServerSettings() {
    tls::ServerSettings s;
    s.certificates = {KeyFor(pki_->server)};
    // The server offers both protocols, so what the client offers decides which one a test gets.
    s.alpn_protocols = {"h2", "http/1.1"};
    return s;
  }
  static TransportOptions Trusting() {
    TransportOptions o;
    o.tls.roots = PoolOf(pki_->root);
    return o;
  }

  // Runs one GET to its end on the test's loop. Capturing by reference works because Run hands
  // back the result, so the arguments and the lambda outlive the coroutine.
  Got Fetch(Transport& t, const std::string& url, std::shared_ptr<ClientRequestOptions> opts = nullptr) {
    return loop_.Run([&]() -> async::Task<Got> {
      Request r = *NewRequest("GET", url);
      // Per-request options travel in the request's context; without them the request keeps the
      // context it was made with.
      if (opts) r.SetContext(WithClientRequestOptions(async::Background(), opts));
      co_return co_await testing::Exchange(t, r);
    });
  }

  void TearDown() override { loop_.Drain(); }

  static testing::TestPKI* pki_;
  ClientLoop loop_;
};

testing::TestPKI* TransportTlsTest::pki_ = nullptr;

TEST_F(TransportTlsTest, VerifiesAgainstGivenRootsAndReuses) {
  TlsServer srv(ServerSettings());
  {
    // The inner scope ends the transport, and with it the pool, before the server goes away.
    Transport t(Trusting());
    Got a = Fetch(t, "https://" + srv.HostPort() + "/");
    EXPECT_TRUE(a.err.ok()) << a.err.message();
    EXPECT_EQ(a.body, "secure");
    EXPECT_EQ(a.alpn, "h2");
    EXPECT_EQ(a.header.Get("X-SNI"), "");  // no SNI for an IP address
    Got b = Fetch(t, "https://" + srv.HostPort() + "/");
    // The remote address includes the client's port, so equal values mean the same connection
    // carried both requests.
    EXPECT_EQ(b.header.Get("X-Remote"), a.header.Get("X-Remote"));

    // A server name of the request's own, sent and verified.
    auto opts = std::make_shared<ClientRequestOptions>();
    opts->tls_server_name = "a.test";
    Got c = Fetch(t, "https://" + srv.HostPort() + "/", opts);
    EXPECT_EQ(c.header.Get("X-SNI"), "a.test");
    EXPECT_NE(c.header.Get("X-Remote"), a.header.Get("X-Remote"));  // pooled apart
    // The root is still trusted, but the certificate does not cover this name. The failure also
    // shows that neither pooled connection was used for it.
    opts->tls_server_name = "b.test";
    Got d = Fetch(t, "https://" + srv.HostPort() + "/", opts);
    EXPECT_NE(d.err.message().find("certificate"), std::string::npos) << d.err.message();
  }
  {
    // The system's roots do not know our authority.
    Transport t;
    // A new transport has an empty pool, so it must do a handshake of its own and cannot borrow
    // the verified connection from above.
    Got g = Fetch(t, "https://" + srv.HostPort() + "/");
    EXPECT_NE(g.err.message().find("certificate"), std::string::npos) << g.err.message();
  }
}

TEST_F(TransportTlsTest, ClientCertificates) {
  tls::ServerSettings s = ServerSettings();
  s.client_auth = tls::ClientAuthType::kRequireAndVerifyClientCert;
  // One root issues both sides' certificates here, so the same pool serves to verify clients.
  s.client_cas = PoolOf(pki_->root);
  TlsServer srv(std::move(s));
  {
    Transport without(Trusting());
    Got g = Fetch(without, "https://" + srv.HostPort() + "/");
    // Only failure is checked, not its text: under TLS 1.3 a client may finish its part of the
    // handshake before the server rejects it, so the error can surface in the handshake or in a
    // later read.
    EXPECT_FALSE(g.err.ok());
  }
  {
    TransportOptions o = Trusting();
    o.tls.certificates = {KeyFor(pki_->client)};
    Transport with(o);
    Got g = Fetch(with, "https://" + srv.HostPort() + "/");
    EXPECT_TRUE(g.err.ok()) << g.err.message();
    EXPECT_EQ(g.header.Get("X-Client-Cert"), "client.test");
  }
}

TEST_F(TransportTlsTest, AlpnAndTheH2Hook) {
  // The real client registers itself with the first transport made: that
  // happens before the stand-in takes its place, even when this test runs alone.
  { Transport first(Trusting()); }
  // A stand-in for the HTTP/2 client: refuses, so that the test sees it was asked.
  const ClientProtocolFactory previous = FindClientProtocol("h2");
  // The hook below refers to this counter, so the hook must be replaced before the test returns.
  std::atomic<int> calls{0};
  RegisterClientProtocol("h2", [&](async::Ctx, ClientConnSetup setup) -> async::Task<Result<ClientConnPtr>> {
    ++calls;
    // A missing TLS state turns into an empty protocol, which fails the expectation instead of
    // dereferencing null.
    EXPECT_EQ(setup.tls ? setup.tls->negotiated_protocol : "", "h2");
    co_return Error("no HTTP/2 here");
  });
  TlsServer srv(ServerSettings());
  {
    Transport t(Trusting());
    Got g = Fetch(t, "https://" + srv.HostPort() + "/");
    EXPECT_EQ(g.err.message(), "no HTTP/2 here");
    // Exactly one call: the hook's error reaches the caller as it is, with no second attempt and
    // no fallback to HTTP/1.1.
    EXPECT_EQ(calls.load(), 1);

    // Offering HTTP/1.1 only, per request (an upgrade needs it) ...
    auto opts = std::make_shared<ClientRequestOptions>();
    // The server still offers h2, so the result shows that the client left it out of its own
    // offer.
    opts->tls_h1_only = true;
    Got h1 = Fetch(t, "https://" + srv.HostPort() + "/", opts);
    EXPECT_TRUE(h1.err.ok()) << h1.err.message();
    EXPECT_EQ(h1.alpn, "http/1.1");
  }
  {
    // ... or for the whole transport.
    TransportOptions o = Trusting();
    o.h2 = false;
    Transport t(o);
    Got g = Fetch(t, "https://" + srv.HostPort() + "/");
    EXPECT_EQ(g.alpn, "http/1.1");
    // The count has not moved since the first fetch: neither HTTP/1.1 request asked the hook.
    EXPECT_EQ(calls.load(), 1);
  }
  // The registry outlives this test, so the earlier factory goes back in. The checks above are
  // EXPECTs, which carry on after a failure and let the test reach this line.
  RegisterClientProtocol("h2", previous);
}

TEST_F(TransportTlsTest, HandshakeTimeout) {
  // A peer that accepts and never answers the ClientHello.
  testing::RawServer silent([](int fd) { testing::ReadUntil(fd, "never"); });
  TransportOptions o = Trusting();
  // Short enough to keep the test quick; the peer never answers, so a handshake cannot win the
  // race.
  o.tls_handshake_timeout = kMillisecond * 100;
  Transport t(o);
  Got g = Fetch(t, "https://" + silent.Address() + "/");
  // The 26 characters end one letter short of "timeout", leaving the rest of the message free.
  // Starting at 0, substr also accepts a shorter message.
  EXPECT_EQ(g.err.message().substr(0, 26), "http: TLS handshake timeou") << g.err.message();
}

// A forward proxy: answers absolute-form requests itself (echoing what it
// got) and tunnels CONNECT requests to their target.
class ForwardProxy {
 public:
  ForwardProxy()
      : raw_([this](int fd) { serve(fd); }) {}
  std::string Address() const { return raw_.Address(); }
  // Returns a copy made under the lock, so a test can examine it while connections add more.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Looked at when a CONNECT arrives: setting it refuses new tunnels and leaves open ones running.
  std::atomic<bool> refuse_connect{false};

 private:
  // Serves one client connection. Absolute-form requests can follow one another on it, while a
  // CONNECT takes it over for good and ends the loop.
  void serve(int fd) {
    // Holds bytes read past the end of a head. It lives outside the loop because they belong to
    // the next request or to the tunnel.
    std::string rest;
    for (;;) {
      std::string head = testing::ReadUntil(fd, "\r\n\r\n", &rest);
      // No blank line means that the input ended or failed before a full head came.
      if (head.find("\r\n\r\n") == std::string::npos) return;
      {
        // The lock covers only the push, so Heads() never waits for a send or for a whole tunnel.
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      if (!head.starts_with("CONNECT ")) {
        // The head itself is the response body, which lets a test check exactly what the proxy
        // received.
        testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head);
        continue;
      }
      if (refuse_connect) {
        testing::SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      const std::string target = head.substr(8, head.find(' ', 8) - 8);
      const int port = std::stoi(target.substr(target.rfind(':') + 1));
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      // Only the target's port is used; the connection goes to loopback whatever host was named.
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        testing::SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        ::close(up);
        return;
      }
      // No Content-Length here: after a 2xx answer to CONNECT, everything behind the blank line is
      // tunnel data.
      testing::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      // A client may send its first tunnel bytes right behind the head. They must go up before
      // anything else, or the TLS stream would lack its beginning.
      if (!rest.empty()) testing::SendAll(up, rest);
      pipe(fd, up);
      ::close(up);
      return;
    }
  }
  // Copies both ways in one thread until either side ends or fails; the end of one direction ends
  // the other too.
  static void pipe(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // Ten seconds without a byte from either side, or a poll error, also ends the tunnel.
      if (::poll(p, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read as well: recv then reports them and the loop ends, where
        // skipping them would make poll return at once again and again.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!testing::SendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> heads_;
  // Declared last so that the mutex, the list and the flag exist before serve can run, and are
  // destroyed only after this server.
  testing::RawServer raw_;
};

TEST_F(TransportTlsTest, ForwardProxy) {
  ForwardProxy proxy;
  TlsServer srv(ServerSettings());
  TransportOptions o = Trusting();
  const std::string proxy_url = "http://user:pass@" + proxy.Address();
  // Refers to proxy_url, which is declared before the transport and so outlives it.
  o.proxy = [&](const Request&) { return ParseURL(proxy_url); };
  Transport t(o);

  // Plain HTTP: the absolute URL goes to the proxy, with the credentials.
  Got a = Fetch(t, "http://origin.test/path?q=1");
  EXPECT_TRUE(a.err.ok()) << a.err.message();
  // The body is the head as the proxy saw it.
  EXPECT_TRUE(a.body.starts_with("GET http://origin.test/path?q=1 HTTP/1.1\r\n")) << a.body;
  EXPECT_NE(a.body.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << a.body;

  // HTTPS: a tunnel, then TLS with the origin.
  Got b = Fetch(t, "https://" + srv.HostPort() + "/");
  EXPECT_TRUE(b.err.ok()) << b.err.message();
  EXPECT_EQ(b.body, "secure");
  auto heads = proxy.Heads();
  // One head for the plain GET and one for the CONNECT. What flows inside the tunnel is not
  // recorded.
  EXPECT_EQ(heads.size(), 2u);
  if (heads.size() == 2) {
    EXPECT_TRUE(heads[1].starts_with("CONNECT " + srv.HostPort() + " HTTP/1.1\r\n")) << heads[1];
    EXPECT_NE(heads[1].find("Proxy-Authorization: Basic dXNlcjpwYXNz"), std::string::npos);
  }
  // Reused through the tunnel.
  Got c = Fetch(t, "https://" + srv.HostPort() + "/");
  EXPECT_EQ(c.header.Get("X-Remote"), b.header.Get("X-Remote"));
  // Still two: the second HTTPS request needed no new CONNECT.
  EXPECT_EQ(proxy.Heads().size(), 2u);

  proxy.refuse_connect = true;
  // An h2 connection turns idle once its last stream's end has been seen.
  loop_.Drain();
  // The open tunnel has to go, or the next fetch would reuse it and never meet the refusal. Only
  // idle connections are closed, hence the drain before.
  t.CloseIdleConnections();
  loop_.Drain();
  Got d = Fetch(t, "https://" + srv.HostPort() + "/");
  EXPECT_EQ(d.err.message(), "proxyconnect tcp: proxy refused CONNECT to " + srv.HostPort() +
                                 ": 407 Proxy Authentication Required");
}

TEST(ProxySettingsTest, ChoosesPerScheme) {
  // The arguments are the proxy for http, the one for https, and the list of hosts reached
  // directly.
  ProxyFunc fn = ProxyFromSettings(ProxySettings{
      "proxy:3128", "https://secure.proxy:8443", "internal.test, .corp.test, 10.0.0.0/8, example.org:8080"});
  struct Case {
    const char* url;
    const char* want;  // proxy URL, "" for none
  };
  const Case cases[] = {
      {"http://example.com/", "http://proxy:3128"},
      {"https://example.com/", "https://secure.proxy:8443"},
      {"http://internal.test/", ""},
      {"http://a.internal.test/", ""},
      {"http://corp.test/", "http://proxy:3128"},
      {"http://x.corp.test/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy:3128"},
      {"http://example.org:8080/", ""},
      {"http://example.org/", "http://proxy:3128"},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
  };
  for (const Case& c : cases) {
    Request r = *NewRequest("GET", c.url);
    Result<URL> got = fn(r);
    EXPECT_TRUE(got.ok()) << c.url;
    if (got.ok()) {
      // "No proxy" is a successful result with an empty host, not an error.
      EXPECT_EQ(got->host.empty() ? "" : got->String(), c.want) << c.url;
    }
  }
  // A lone "*" exempts all hosts, even though an http proxy is set.
  ProxyFunc all = ProxyFromSettings(ProxySettings{"http://p:1", "", "*"});
  Request r = *NewRequest("GET", "http://anything.test/");
  EXPECT_TRUE(all(r)->host.empty());
}

}  // namespace
}  // namespace ferni::lib::http
