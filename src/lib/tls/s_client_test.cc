// End to end against the openssl command-line client: SNI, ALPN and
// protocol versions as a foreign implementation sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>

#include "lib/tls/test_util.h"

namespace ferni::lib::tls {
namespace {

namespace asio = boost::asio;
using crypto::testing::Issued;
using crypto::testing::MakeLeaf;
using crypto::testing::MakeRoot;
using testing::KeyFor;

constexpr const char* kOpenSSL = "/usr/bin/openssl";

// Serves each connection: handshake, a greeting, then the end of the stream.
async::Task<void> Serve(asio::ip::tcp::acceptor* acceptor, std::shared_ptr<const ServerConfig> config) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor makes the pending accept fail, which is how this loop ends.
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Read before release() below, which takes the descriptor away from socket and leaves it no
    // endpoint to ask.
    const int family = socket.local_endpoint().protocol().family();
    net::TcpConn::Socket generic(ex, asio::generic::stream_protocol(family, IPPROTO_TCP), socket.release());
    auto conn = std::move(*TlsConn::Server(net::NewTcpConn(std::move(generic)), config));
    // Some cases are meant to fail the handshake, so the server drops that connection and waits
    // for the next.
    if (co_await conn->Handshake()) continue;
    const std::string hello = "hello " + conn->State().negotiated_protocol + "\n";
    const std::span<const char> pieces[] = {std::span<const char>(hello)};
    (void)co_await conn->Write(std::span<const std::span<const char>>(pieces));
    (void)co_await conn->CloseWrite();
  }
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  // Empty standard input keeps the command from waiting for typed text; standard error is merged
  // in because the expected alerts may be printed there.
  FILE* p = popen((cmd + " </dev/null 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The exit status is ignored: cases that expect a refused handshake are judged by the output
  // too.
  pclose(p);
  return out;
}

TEST(SClient, SNIALPNAndVersions) {
  if (access(kOpenSSL, X_OK) != 0) GTEST_SKIP() << "no openssl command";
  Issued root = MakeRoot("s_client Root");
  Issued a = MakeLeaf(root, {"a.test"});
  // An RSA key, so that the TLS 1.2 case for b.test needs a suite with RSA authentication.
  Issued b = MakeLeaf(root, {"b.test"}, {crypto::ExtKeyUsage::kServerAuth}, crypto::KeyType::kRSA2048);
  const std::string ca_file = ::testing::TempDir() + "s_client_root.pem";
  // The temporary stream is flushed and closed at the end of this statement, before any command
  // reads the file.
  std::ofstream(ca_file) << crypto::EncodeCertificatesPEM(std::vector<crypto::Certificate>{root.cert});

  ServerSettings s;
  // A staple holding just the response status "tryLater".
  const std::string staple("\x30\x03\x0a\x01\x03", 5);
  // Only a.test carries a staple, so the two -status cases show that the response follows the
  // certificate chosen by SNI.
  s.certificates = {KeyFor(a)->WithOCSPStaple(staple), KeyFor(b)};
  // The server's order decides: a client offering "http/1.1,h2" still gets h2, as the second case
  // expects.
  s.alpn_protocols = {"h2", "http/1.1"};
  auto config = ServerConfig::New(std::move(s));
  ASSERT_TRUE(config.ok()) << config.error().message();

  async::Runtime runtime(async::RuntimeOptions{.loops = 1, .blocking_threads = 1});
  auto& loop = runtime.LoopAt(0);
  // Port 0 lets the system pick a free one, read back below. The acceptor already listens here, so
  // a client that connects before Serve runs is queued.
  asio::ip::tcp::acceptor acceptor(loop.IoContext(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  asio::co_spawn(loop.Executor(), Serve(&acceptor, *config), asio::detached);

  struct Case {
    std::string args;
    std::vector<std::string> expect;
  } cases[] = {
      {"-servername a.test -alpn h2 -tls1_3", {"TLSv1.3", "ALPN protocol: h2", "CN = a.test", "Verify return code: 0 (ok)"}},
      {"-servername b.test -alpn http/1.1,h2 -tls1_2",
       {"TLSv1.2", "ALPN protocol: h2", "CN = b.test", "Verify return code: 0 (ok)"}},
      {"-servername b.test -alpn http/1.1 -tls1_3", {"TLSv1.3", "ALPN protocol: http/1.1", "CN = b.test"}},
      {"-servername a.test -tls1_2", {"TLSv1.2", "No ALPN negotiated", "CN = a.test"}},
      {"-servername a.test -alpn spdy/3 -tls1_3", {"no application protocol"}},
      {"-servername a.test -tls1_1", {"alert protocol version"}},
      {"-servername a.test -status", {"OCSP Response Status: trylater (0x3)"}},
      {"-servername b.test -status", {"OCSP response: no response sent"}},
  };
  for (const auto& c : cases) {
    const std::string out = RunCommand(std::string(kOpenSSL) + " s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " -CAfile " + ca_file + " " + c.args);
    // Each expected text may occur anywhere in the output; a miss is reported with the whole
    // output and the remaining cases still run.
    for (const auto& e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << c.args << ": missing " << e << "\n" << out;
  }
  // Serve is waiting on this acceptor in the loop, and an asio acceptor must not be used from two
  // threads at once, so the close is posted there. Serve holds a pointer to this local, so it has
  // to finish before the test returns.
  asio::post(loop.Executor(), [&] { acceptor.close(); });
  async::testing::Drain(loop);
}

}  // namespace
}  // namespace ferni::lib::tls
