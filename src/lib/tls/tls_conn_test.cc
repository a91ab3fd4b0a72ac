/*
 * Drives both ends of a TLS connection inside one process and checks what each side agreed on,
 * which bytes arrived and which error came back. A test builds a server and a client
 * configuration, runs a coroutine on an event loop that handshakes the two ends over an in-memory
 * pair or a small loopback TCP connection, then reads the connection state or sends data. The
 * server side or the writer is usually spawned next to the reader on the same loop, and completion
 * is passed through plain flags that are polled by posting to the executor. Certificates come from
 * one root shared by the suite, with an ECDSA leaf for a.test and an RSA leaf for b.test.
 * Forwarding layers placed under the server force or count particular kinds of write.
 */
#include "lib/tls/tls_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "lib/async/timer.h"
#include "lib/net/forwarding_conn.h"
#include "lib/tls/suites.h"
#include "lib/tls/test_util.h"

namespace ferni::lib::tls {
namespace {

// ASSERT_* cannot return from a coroutine; this can.
#define CO_ASSERT(cond, msg)                             \
  do {                                                   \
    if (!(cond)) {                                       \
      ADD_FAILURE() << "failed: " #cond ": " << msg;     \
      co_return;                                         \
    }                                                    \
  } while (0)

using crypto::testing::Issued;
using crypto::testing::MakeLeaf;
using crypto::testing::MakeRoot;
using testing::Handshake;
using testing::HandshakeResult;
using testing::KeyFor;
using testing::PoolOf;

// The helpers fill in what a test leaves unset, so a test body names just the settings it is
// about. An Error converts to true when something failed, hence the many EXPECT_FALSE checks on
// calls that should succeed.
class TlsConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Issued(MakeRoot("Test Root"));
    a_ = new Issued(MakeLeaf(*root_, {"a.test", "127.0.0.1"}));
    b_ = new Issued(MakeLeaf(*root_, {"b.test"}, {crypto::ExtKeyUsage::kServerAuth}, crypto::KeyType::kRSA2048));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete a_;
    delete b_;
  }

  // The coroutines passed in capture the test's locals by reference, and tests read those locals
  // after the call. Both depend on the coroutine having finished by the time this returns.
  template <class F>
  auto Run(F f) {
    return async::testing::RunOnLoop(runtime_.LoopAt(0), std::move(f));
  }

  static std::shared_ptr<ServerConfig> Server(ServerSettings s = {}) {
    // a_ goes first because the first certificate also answers unknown names and clients that send
    // no name. With get_certificate set nothing is added, so the callback's answer is the sole
    // source of a certificate.
    if (s.certificates.empty() && !s.get_certificate) s.certificates = {KeyFor(*a_), KeyFor(*b_)};
    auto cfg = ServerConfig::New(std::move(s));
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return *cfg;
  }
  static std::shared_ptr<ClientConfig> Client(ClientSettings s = {}) {
    if (!s.roots) s.roots = PoolOf(*root_);
    // This is the name used when a test gives Handshake no name of its own. A name passed there
    // overrides it for that connection.
    if (s.server_name.empty()) s.server_name = "a.test";
    auto cfg = ClientConfig::New(std::move(s));
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return *cfg;
  }

  // text is taken by value so that it lives in this coroutine's frame while the write is
  // suspended. err and done belong to the caller, who must stay alive until done is true.
  static async::Task<void> WriteAll(TlsConn* conn, std::string text, Error* err, bool* done) {
    const std::span<const char> pieces[] = {std::span<const char>(text.data(), text.size())};
    *err = co_await conn->Write(std::span<const std::span<const char>>(pieces));
    *done = true;
  }

  // Sends text from one end while reading it at the other.
  static async::Task<std::string> Echo(TlsConn& from, TlsConn& to, std::string text) {
    auto ex = co_await boost::asio::this_coro::executor;
    Error write_err;
    bool written = false;
    // The writer has to run beside the reader. Awaiting it first could hang on a large text: the
    // write waits for room that appears only once the other end reads.
    boost::asio::co_spawn(ex, WriteAll(&from, text, &write_err, &written), boost::asio::detached);
    std::string got;
    std::vector<char> buf(64 * 1024);
    // Stops on the byte count and not on end of stream, so the connection stays open and a test
    // can call Echo on it again.
    while (got.size() < text.size()) {
      auto n = co_await to.ReadSome(buf);
      if (!n.ok()) {
        // The error text takes the place of the data, so the caller's comparison fails and prints
        // the reason.
        got = n.error().message();
        break;
      }
      got.append(buf.data(), *n);
    }
    while (!written) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // Reached only after the loop above has seen the writer finish. write_err and written live in
    // this frame, so returning earlier would leave WriteAll with dangling pointers.
    if (write_err) co_return write_err.message();
    co_return got;
  }

  // With a single loop, both ends and the spawned coroutines take turns on one thread. That is why
  // plain bools are enough as completion flags.
  async::Runtime runtime_{async::RuntimeOptions{.loops = 1, .blocking_threads = 1}};
  static inline Issued* root_;
  static inline Issued* a_;
  static inline Issued* b_;
};

TEST_F(TlsConnTest, VersionsAndDataBothWays) {
  for (uint16_t version : {kVersionTLS12, kVersionTLS13}) {
    ServerSettings ss;
    // Pinning both bounds on the server settles the version, while the client keeps its default
    // range and has to follow.
    ss.min_version = ss.max_version = version;
    auto server = Server(std::move(ss));
    auto client = Client();
    Run([&]() -> async::Task<void> {
      HandshakeResult r = co_await Handshake(server, client);
      EXPECT_FALSE(r.server_err) << r.server_err.message();
      EXPECT_FALSE(r.client_err) << r.client_err.message();
      // The state is filled in by a completed handshake, so the checks below would mean nothing
      // after a failure.
      if (r.server_err || r.client_err) co_return;
      EXPECT_EQ(r.client->State().version, version);
      EXPECT_EQ(r.server->State().version, version);
      EXPECT_EQ(r.server->State().server_name, "a.test");
      // Defaults follow the processor: AES-GCM first when it has AES
      // instructions (a's key is ECDSA), else ChaCha20-Poly1305.
      const uint16_t suite = version == kVersionTLS13 ? (HasHardwareAES() ? 0x1301 : 0x1303)
                                                      : (HasHardwareAES() ? 0xC02C : 0xCCA9);
      EXPECT_EQ(r.client->State().cipher_suite, suite);
      EXPECT_EQ(r.server->State().cipher_suite, suite);
      CO_ASSERT(!(r.client->State().peer_certificates.empty()), "");
      EXPECT_TRUE(r.client->State().peer_certificates[0].Equal(a_->cert));
      // The leaf is signed directly by the one trusted root, so there is exactly one way to build
      // a chain.
      EXPECT_EQ(r.client->State().verified_chains.size(), 1u);
      EXPECT_EQ(co_await Echo(*r.client, *r.server, "ping"), "ping");
      EXPECT_EQ(co_await Echo(*r.server, *r.client, "pong"), "pong");
      // An error other code left on the thread's queue fails neither a read
      // nor a write.
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
      EXPECT_EQ(co_await Echo(*r.client, *r.server, "again"), "again");

      // A large write, a gathered one, then the end of the stream.
      std::string big(1 << 20, 'x');
      // A full record carries 16384 bytes, and 16384 % 26 is 4, so consecutive full records start
      // at different letters. A lost or swapped record therefore breaks the comparison, which a
      // constant fill would not show.
      for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
      EXPECT_EQ(co_await Echo(*r.server, *r.client, big), big);
      const std::string p1 = "GET / HTTP/1.1\r\n", p2 = "Host: a.test\r\n\r\n";
      const std::span<const char> pieces[] = {p1, p2};
      EXPECT_FALSE(co_await r.client->Write(std::span<const std::span<const char>>(pieces)));
      // The close_notify sent here is what lets the server tell a finished stream from a cut one;
      // the read loop below accepts only ErrEOF as the end.
      EXPECT_FALSE(co_await r.client->CloseWrite());
      std::string got;
      char buf[256];
      // One read may return any part of the 32 bytes, so the loop gathers until the end of the
      // stream and compares the whole.
      for (;;) {
        auto n = co_await r.server->ReadSome(buf);
        if (!n.ok()) {
          EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().message();
          break;
        }
        got.append(buf, *n);
      }
      EXPECT_EQ(got, p1 + p2);
    });
  }
}

TEST_F(TlsConnTest, ALPN) {
  struct Case {
    std::vector<std::string> server, client;
    // Whether both sides finish. A refused offer has to fail the server and the client alike,
    // while an empty negotiated protocol can still be a success.
    bool ok;
    std::string negotiated;
  } cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, true, "h2"},  // server's preference
      {{"h2", "http/1.1"}, {"http/1.1"}, true, "http/1.1"},
      {{"h2", "http/1.1"}, {}, true, ""},
      {{}, {"h2"}, true, ""},
      {{"h2"}, {"http/1.1"}, true, ""},  // falls back to no ALPN
      {{"h2", "http/1.1"}, {"spdy/1"}, false, ""},
      {{"h2", "acme-tls/1"}, {"acme-tls/1"}, true, "acme-tls/1"},
  };
  for (const auto& c : cases) {
    ServerSettings ss;
    ss.alpn_protocols = c.server;
    ClientSettings cs;
    cs.alpn_protocols = c.client;
    auto server = Server(std::move(ss));
    auto client = Client(std::move(cs));
    Run([&]() -> async::Task<void> {
      HandshakeResult r = co_await Handshake(server, client);
      EXPECT_EQ(!r.client_err, c.ok) << r.client_err.message();
      EXPECT_EQ(!r.server_err, c.ok) << r.server_err.message();
      if (c.ok && !r.client_err) {
        EXPECT_EQ(r.client->State().negotiated_protocol, c.negotiated);
        EXPECT_EQ(r.server->State().negotiated_protocol, c.negotiated);
      }
    });
  }
}

TEST_F(TlsConnTest, StaticCertificatesChosenBySNI) {
  auto server = Server();
  auto client = Client();
  for (const char* name : {"a.test", "b.test"}) {
    Run([&]() -> async::Task<void> {
      // The third argument replaces the configuration's a.test, so one client configuration serves
      // every name tried here.
      HandshakeResult r = co_await Handshake(server, client, name);
      CO_ASSERT(!(r.client_err), name << ": " << r.client_err.message());
      EXPECT_EQ(r.client->State().peer_certificates[0].SANs().dns_names[0], name);
    });
  }
  // An unknown name gets the first certificate, which the client refuses.
  Run([&]() -> async::Task<void> {
    // The server does not reject the unknown name itself. It presents a_'s certificate, and the
    // failure comes from the client's host name check.
    HandshakeResult r = co_await Handshake(server, client, "c.test");
    CO_ASSERT((r.client_err), "");
    EXPECT_NE(r.client_err.message().find("hostname mismatch"), std::string::npos) << r.client_err.message();
  });
  // An IP address is verified but not sent as SNI.
  Run([&]() -> async::Task<void> {
    // Without SNI the server falls back to its first certificate, a_'s, which lists this address
    // among its names.
    HandshakeResult r = co_await Handshake(server, client, "127.0.0.1");
    EXPECT_FALSE(r.client_err) << r.client_err.message();
    if (!r.server_err) {
      EXPECT_EQ(r.server->State().server_name, "");
    }
  });
}

// The ClientHello callback waits on a timer before it answers; the handshake
// resumes with the configuration it picked.
TEST_F(TlsConnTest, SuspendingClientHelloCallback) {
  // Server() gives this configuration the default certificates, so a.test can be served once the
  // callback picks it.
  auto h2_only = Server([] {
    ServerSettings s;
    s.alpn_protocols = {"h2"};
    return s;
  }());
  std::optional<ClientHelloInfo> seen;
  std::string seen_remote;
  ServerSettings base;
  base.get_config_for_client = [&](const ClientHelloInfo& hello) -> async::Task<Result<std::shared_ptr<const ServerConfig>>> {
    // Copied out because the test inspects the hello after the handshake is over.
    seen = hello;
    seen_remote = hello.conn ? hello.conn->RemoteAddr() : "no connection";
    // The wait makes the callback really suspend, so the handshake must park and be resumed. Using
    // hello.ctx ties the wait to the handshake's own context, and an ended context makes it return
    // an error.
    if (Error err = co_await async::Sleep(hello.ctx, std::chrono::milliseconds(50))) co_return err;
    co_return std::shared_ptr<const ServerConfig>(h2_only);
  };
  base.certificates = {KeyFor(*b_)};  // never used: the chosen configuration has its own
  auto server = Server(std::move(base));
  ClientSettings cs;
  cs.alpn_protocols = {"h2", "http/1.1"};
  auto client = Client(std::move(cs));
  Run([&]() -> async::Task<void> {
    HandshakeResult r = co_await Handshake(server, client, "a.test");
    CO_ASSERT(!(r.client_err), r.client_err.message());
    CO_ASSERT(!(r.server_err), r.server_err.message());
    // base lists no ALPN protocols, so h2 can only have come from the chosen configuration. The
    // a.test handshake succeeding says the same of the certificate, since base holds just b_'s.
    EXPECT_EQ(r.client->State().negotiated_protocol, "h2");
    // Compares pointers: the state must hold the very object the callback returned, not the
    // configuration the connection was created with.
    EXPECT_EQ(r.server->State().server_config, h2_only);
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->server_name, "a.test");
  EXPECT_EQ(seen->alpn_protocols, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_NE(std::find(seen->supported_versions.begin(), seen->supported_versions.end(), kVersionTLS13),
            seen->supported_versions.end());
  EXPECT_FALSE(seen->cipher_suites.empty());
  EXPECT_FALSE(seen->signature_schemes.empty());
  EXPECT_FALSE(seen->supported_curves.empty());
  EXPECT_EQ(seen_remote, "server-end");
  // The result is an Error, so false means that the client can use this certificate.
  EXPECT_FALSE(seen->SupportsCertificate(*KeyFor(*a_)));
}

TEST_F(TlsConnTest, FailingCallbacksAbortTheHandshake) {
  ServerSettings by_config;
  by_config.get_config_for_client = [](const ClientHelloInfo&) -> async::Task<Result<std::shared_ptr<const ServerConfig>>> {
    co_return Error("dropping connection");
  };
  ServerSettings by_cert;
  by_cert.get_certificate = [](const ClientHelloInfo& hello) -> async::Task<Result<std::shared_ptr<const CertifiedKey>>> {
    co_return Error("no certificate for " + hello.server_name);
  };
  // A callback that succeeds but hands back a null certificate must end as an error of its own,
  // not as a handshake without a certificate.
  ServerSettings null_cert;
  null_cert.get_certificate = [](const ClientHelloInfo&) -> async::Task<Result<std::shared_ptr<const CertifiedKey>>> {
    co_return std::shared_ptr<const CertifiedKey>();
  };
  struct Case {
    ServerSettings settings;
    std::string server_error;
  } cases[] = {
      {std::move(by_config), "dropping connection"},
      {std::move(by_cert), "no certificate for a.test"},
      {std::move(null_cert), "tls: no certificate available"},
  };
  // Taken by mutable reference because the settings are moved out of the case.
  for (auto& c : cases) {
    auto server = Server(std::move(c.settings));
    auto client = Client();
    Run([&]() -> async::Task<void> {
      HandshakeResult r = co_await Handshake(server, client);
      // The callback's message has to arrive unchanged at the server's caller. The client learns
      // only of the alert, so the reason stays on the server.
      EXPECT_EQ(r.server_err.message(), c.server_error);
      CO_ASSERT((r.client_err), "");
      EXPECT_NE(r.client_err.message().find("alert internal error"), std::string::npos) << r.client_err.message();
    });
  }
}

// Checks that the certificate callback can suspend and still be asked just once. When the
// handshake resumes it has to use the answer it got, since a second call would repeat the lookup.
TEST_F(TlsConnTest, AsyncCertificateLookup) {
  std::atomic<int> calls = 0;
  ServerSettings ss;
  ss.get_certificate = [&](const ClientHelloInfo& hello) -> async::Task<Result<std::shared_ptr<const CertifiedKey>>> {
    calls++;
    if (Error err = co_await async::Sleep(hello.ctx, std::chrono::milliseconds(20))) co_return err;
    co_return hello.server_name == "b.test" ? KeyFor(*b_) : KeyFor(*a_);
  };
  auto server = Server(std::move(ss));
  auto client = Client();
  Run([&]() -> async::Task<void> {
    HandshakeResult r = co_await Handshake(server, client, "b.test");
    CO_ASSERT(!(r.client_err), r.client_err.message());
    // b_ is chosen by the name in the hello, which shows that the callback saw the parsed SNI
    // before it answered.
    EXPECT_TRUE(r.server->State().certificate->Leaf().Equal(b_->cert));
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(TlsConnTest, HandshakeEndsWithItsCtx) {
  auto server = Server();
  Run([&]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // b stays in scope for the whole test. If it were destroyed, the server could see the stream
    // end and fail for that reason before the deadline.
    auto [a, b] = testing::ConnPair(ex);
    auto conn = std::move(*TlsConn::Server(std::move(a), server));
    auto [ctx, cancel] = async::WithTimeout(async::Background(), std::chrono::milliseconds(50));
    Error err = co_await conn->Handshake(ctx);  // the client never speaks
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.message();
    // After a failed handshake a read has to fail as well. Even an empty buffer must not be
    // reported as a successful read of nothing.
    auto n = co_await conn->ReadSome(std::span<char>());
    EXPECT_FALSE(n.ok());
  });
}

TEST_F(TlsConnTest, ClientCertificates) {
  Issued other_root = MakeRoot("Other Root");
  Issued good = MakeLeaf(*root_, {"client"}, {crypto::ExtKeyUsage::kClientAuth});
  // It has the same name and usage as good and differs in its issuer, so a refusal can be put down
  // to the unknown authority.
  Issued foreign = MakeLeaf(other_root, {"client"}, {crypto::ExtKeyUsage::kClientAuth});
  // A null pointer stands for a client that has no certificate to offer.
  auto clientWith = [&](const Issued* cert) {
    ClientSettings cs;
    if (cert) cs.certificates = {KeyFor(*cert)};
    return Client(std::move(cs));
  };
  struct Case {
    const char* name;
    ClientAuthType mode;
    const Issued* cert;
    bool ok;
    // Chains expected in the server's state. It is 1 only where a certificate was given and
    // verified; kRequireAnyClientCert accepts the foreign one and builds none.
    size_t chains;
  } cases[] = {
      {"required and verified", ClientAuthType::kRequireAndVerifyClientCert, &good, true, 1},
      {"required, none given", ClientAuthType::kRequireAndVerifyClientCert, nullptr, false, 0},
      {"required, unknown authority", ClientAuthType::kRequireAndVerifyClientCert, &foreign, false, 0},
      {"verified if given, none", ClientAuthType::kVerifyClientCertIfGiven, nullptr, true, 0},
      {"verified if given, bad", ClientAuthType::kVerifyClientCertIfGiven, &foreign, false, 0},
      {"required, any", ClientAuthType::kRequireAnyClientCert, &foreign, true, 0},
      {"requested, none", ClientAuthType::kRequestClientCert, nullptr, true, 0},
  };
  for (const auto& c : cases) {
    ServerSettings ss;
    ss.client_auth = c.mode;
    // Set for the modes that do not verify too, so the mode is the only server setting that
    // changes between cases.
    ss.client_cas = PoolOf(*root_);
    auto server = Server(std::move(ss));
    auto client = clientWith(c.cert);
    Run([&]() -> async::Task<void> {
      HandshakeResult r = co_await Handshake(server, client);
      // In TLS 1.3 the client finishes before the server judges its
      // certificate, so the server's result is the one to check.
      EXPECT_EQ(!r.server_err, c.ok) << c.name << ": " << r.server_err.message();
      if (!r.server_err) {
        EXPECT_EQ(r.server->State().peer_certificates.size(), c.cert ? 1u : 0u) << c.name;
        EXPECT_EQ(r.server->State().verified_chains.size(), c.chains) << c.name;
      }
    });
  }

  // The user's check runs after verification and can refuse.
  ServerSettings ss;
  ss.client_auth = ClientAuthType::kRequireAndVerifyClientCert;
  ss.client_cas = PoolOf(*root_);
  ss.verify_peer_certificate = [](std::span<const crypto::Certificate> presented,
                                  std::span<const std::vector<crypto::Certificate>> chains) -> Error {
    // The single chain holds two certificates, the client's leaf and the root that signed it.
    if (chains.size() != 1 || chains[0].size() != 2) return Error("unexpected chains");
    return Error("client " + presented[0].Subject().common_name + " is not welcome");
  };
  auto server = Server(std::move(ss));
  auto good_client = clientWith(&good);
  Run([&]() -> async::Task<void> {
    HandshakeResult r = co_await Handshake(server, good_client);
    // The doubled word is intended: the message starts with "client " and the certificate's common
    // name is also "client".
    EXPECT_EQ(r.server_err.message(), "client client is not welcome");
  });
  // A mode that verifies clients needs authorities to verify against, so leaving out client_cas is
  // refused when the configuration is built, before any connection exists.
  EXPECT_FALSE(ServerConfig::New([] {
                 ServerSettings s;
                 s.client_auth = ClientAuthType::kRequireAndVerifyClientCert;
                 return s;
               }())
                   .ok());
}

// A resumed session skips the certificate exchange, so a ticket is good only for the name it was
// issued under and only while the server holds a key that opens it. Both rules are checked for TLS
// 1.2 and TLS 1.3, with every connection of a round sharing one client cache.
TEST_F(TlsConnTest, TicketResumptionIsBoundToTheServerName) {
  for (uint16_t version : {kVersionTLS12, kVersionTLS13}) {
    ServerSettings ss;
    ss.max_version = version;
    auto server = Server(std::move(ss));
    auto cache = std::make_shared<ClientSessionCache>();
    ClientSettings cs;
    cs.session_cache = cache;
    cs.max_version = version;
    auto client = Client(std::move(cs));

    // Connects, moves a byte so that TLS 1.3 tickets arrive, and reports
    // whether the session was resumed.
    auto connect = [&](std::string name) -> async::Task<Result<bool>> {
      HandshakeResult r = co_await Handshake(server, client, name);
      if (r.client_err) co_return r.client_err;
      if (r.server_err) co_return r.server_err;
      // The direction matters. TLS 1.3 tickets follow the handshake as ordinary records, and the
      // client takes them in only when it reads.
      std::string echoed = co_await Echo(*r.server, *r.client, "x");
      if (echoed != "x") co_return Error(echoed);
      EXPECT_EQ(r.client->State().did_resume, r.server->State().did_resume);
      co_return r.client->State().did_resume;
    };
    Run([&]() -> async::Task<void> {
      auto first = co_await connect("a.test");
      CO_ASSERT((first.ok()), first.error().message());
      EXPECT_FALSE(*first);
      // A single name has been visited, so one entry is expected. Without it the second connection
      // would have nothing to offer.
      CO_ASSERT((cache->Size()) == (1u), "");
      auto second = co_await connect("a.test");
      CO_ASSERT((second.ok()), "");
      EXPECT_TRUE(*second) << "version " << version;

      // A ticket issued for a.test, offered for b.test: full handshake.
      cache->Put("b.test", cache->Get("a.test"));
      auto other = co_await connect("b.test");
      CO_ASSERT((other.ok()), other.error().message());
      EXPECT_FALSE(*other) << "version " << version;

      // Rotation: the old key still decrypts while it is in the list; a
      // list without it forces a full handshake.
      TicketKeySecret k1{}, k2{};
      k1[0] = 1;
      k2[0] = 2;
      CO_ASSERT(!(server->SetTicketKeys(std::vector<TicketKeySecret>{k1})), "");
      // The cached ticket was sealed before k1 was installed, so the server cannot open it. This
      // full handshake leaves a fresh ticket under k1, which the next connection resumes.
      EXPECT_FALSE(*co_await connect("a.test"));
      EXPECT_TRUE(*co_await connect("a.test"));
      CO_ASSERT(!(server->SetTicketKeys(std::vector<TicketKeySecret>{k2, k1})), "");
      // The ticket offered is still under k1, which is second in the list and so can decrypt. New
      // tickets are sealed with the first key, so the client leaves with one under k2.
      EXPECT_TRUE(*co_await connect("a.test"));
      CO_ASSERT(!(server->SetTicketKeys(std::vector<TicketKeySecret>{k2})), "");
      EXPECT_TRUE(*co_await connect("a.test"));  // the last ticket was renewed under k2
      TicketKeySecret k3{};
      k3[0] = 3;
      CO_ASSERT(!(server->SetTicketKeys(std::vector<TicketKeySecret>{k3})), "");
      // The client's ticket is under k2, which has just been replaced by k3 alone, so resumption
      // fails but the handshake does not.
      EXPECT_FALSE(*co_await connect("a.test"));
    });
  }

  // With tickets turned off nothing resumes.
  ServerSettings off;
  off.session_tickets_disabled = true;
  auto server = Server(std::move(off));
  ClientSettings cs;
  cs.session_cache = std::make_shared<ClientSessionCache>();
  auto client = Client(std::move(cs));
  Run([&]() -> async::Task<void> {
    // The second round is the real check: it would resume if the first had left a usable ticket in
    // the cache.
    for (int i = 0; i < 2; i++) {
      HandshakeResult r = co_await Handshake(server, client, "a.test");
      CO_ASSERT(!(r.client_err), "");
      EXPECT_EQ(co_await Echo(*r.server, *r.client, "x"), "x");
      EXPECT_FALSE(r.client->State().did_resume);
    }
  });
}

// Each loop thread handshakes with native contexts of its own, on both
// sides; a ticket issued on one loop still resumes on another.
TEST_F(TlsConnTest, TicketsResumeAcrossLoops) {
  // The fixture's runtime has a single loop, so this test needs one of its own with two.
  async::Runtime two{async::RuntimeOptions{.loops = 2, .blocking_threads = 1}};
  auto server = Server();
  ClientSettings cs;
  cs.session_cache = std::make_shared<ClientSessionCache>();
  auto client = Client(std::move(cs));
  std::vector<bool> resumed;
  std::vector<SSL_CTX*> contexts, client_contexts;
  // Loops are visited in turn so that each is used twice: the first two rounds compare different
  // loops, the last two return to contexts already made.
  for (std::size_t loop : {0, 1, 0, 1}) {
    async::testing::RunOnLoop(two.LoopAt(loop), [&]() -> async::Task<void> {
      HandshakeResult r = co_await Handshake(server, client, "a.test");
      CO_ASSERT(!r.client_err && !r.server_err, (r.client_err ? r.client_err : r.server_err).message());
      EXPECT_EQ(co_await Echo(*r.server, *r.client, "x"), "x");  // TLS 1.3 tickets arrive
      resumed.push_back(r.server->State().did_resume);
      contexts.push_back(server->ThreadContext());
      client_contexts.push_back(client->ThreadContext());
    });
  }
  // The first connection has no ticket. The second runs on loop 1, whose context never issued one,
  // so its resumption shows that the ticket keys are shared by the server's contexts.
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, true}));
  for (const auto* c : {&contexts, &client_contexts}) {
    // A failed handshake leaves its coroutine before the push, so the size is checked before the
    // fixed indexes below are used.
    ASSERT_EQ(c->size(), 4u);
    EXPECT_EQ((*c)[0], (*c)[2]);
    EXPECT_EQ((*c)[1], (*c)[3]);
    EXPECT_NE((*c)[0], (*c)[1]);
  }
  // The context used on a loop is also separate from the one that the configuration itself
  // exposes.
  EXPECT_NE(client_contexts[0], client->NativeContext());
}

TEST_F(TlsConnTest, KeyLog) {
  for (uint16_t version : {kVersionTLS12, kVersionTLS13}) {
    // Declared before the configurations, whose callbacks hold references to these vectors, so
    // they are destroyed after them.
    std::vector<std::string> server_lines, client_lines;
    ServerSettings ss;
    ss.max_version = version;
    ss.key_log = [&](std::string_view line) { server_lines.emplace_back(line); };
    ClientSettings cs;
    cs.key_log = [&](std::string_view line) { client_lines.emplace_back(line); };
    auto server = Server(std::move(ss));
    auto client = Client(std::move(cs));
    Run([&]() -> async::Task<void> {
      HandshakeResult r = co_await Handshake(server, client);
      EXPECT_FALSE(r.client_err);
    });
    ASSERT_FALSE(server_lines.empty());
    // TLS 1.2 logs its master secret under CLIENT_RANDOM, while TLS 1.3 logs several secrets under
    // separate labels, so the line to look for depends on the version.
    const std::string label = version == kVersionTLS12 ? "CLIENT_RANDOM " : "CLIENT_HANDSHAKE_TRAFFIC_SECRET ";
    bool found = false;
    // rfind from position 0 can match only at the start of the line, which makes this a prefix
    // test.
    for (const auto& l : server_lines) found |= l.rfind(label, 0) == 0;
    EXPECT_TRUE(found) << server_lines[0];
    EXPECT_EQ(server_lines.size(), client_lines.size());
  }
}

TEST_F(TlsConnTest, ConfigErrors) {
  ServerSettings bad_version;
  bad_version.min_version = kVersionTLS13;
  bad_version.max_version = kVersionTLS12;
  EXPECT_FALSE(ServerConfig::New(std::move(bad_version)).ok());
  ServerSettings bad_suite;
  // The first suite is valid and the second is not. One bad entry must fail the whole list, and
  // the message has to name the bad one.
  bad_suite.cipher_suites = {0xC02F, 0xFFFF};
  auto r = ServerConfig::New(std::move(bad_suite));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tls: unsupported cipher suite 0xffff");
  ServerSettings bad_curve;
  bad_curve.curves = {0x0017, 0x9999};
  EXPECT_FALSE(ServerConfig::New(std::move(bad_curve)).ok());
  ServerSettings pq_skipped;
  // Unlike 0x9999 and 0xFFFF above, 0x11EC and 0x5600 do not fail the configuration. The check
  // shows acceptance only, not that either value is ever negotiated.
  pq_skipped.curves = {0x11EC, 0x001D};
  pq_skipped.cipher_suites = {0x5600, 0x1301, 0xC02F};
  EXPECT_TRUE(ServerConfig::New(std::move(pq_skipped)).ok());
  ServerSettings bad_alpn;
  // ALPN protocol names must be at least one byte long, so an empty one cannot be put on the wire.
  bad_alpn.alpn_protocols = {""};
  EXPECT_FALSE(ServerConfig::New(std::move(bad_alpn)).ok());
  // An empty list is refused, since the first key is the one that seals new tickets.
  EXPECT_FALSE(Server()->SetTicketKeys({}).ok());
  EXPECT_EQ(CipherSuiteName(0xC02F), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(CipherSuiteName(0x1301), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(CipherSuiteName(0xFFFF), "");
  // The certificate is a_'s and the key is b_'s; a pair that does not match must be caught when it
  // is loaded, not in a later handshake.
  EXPECT_FALSE(CertifiedKey::New({a_->cert}, b_->key).ok());
}

TEST_F(TlsConnTest, CipherSuiteAndCurveChoiceForTLS12) {
  ServerSettings ss;
  ss.max_version = kVersionTLS12;
  ss.cipher_suites = {0xC02F, 0xC02B};  // RSA first; the server's key decides
  // With one curve allowed, the handshake completes only if the client offers that curve too.
  ss.curves = {0x0018};
  ss.certificates = {KeyFor(*b_)};
  auto server = Server(std::move(ss));
  auto client = Client();
  Run([&]() -> async::Task<void> {
    HandshakeResult r = co_await Handshake(server, client, "b.test");
    CO_ASSERT(!(r.client_err), r.client_err.message());
    EXPECT_EQ(r.client->State().cipher_suite, 0xC02F);
  });
}

// A layer that can only write by waiting, as layers that change the bytes
// do: records then always queue for the underlying Write.
class WaitingWritesOnly final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  // Zero means that nothing was taken, which is not an error: the caller must keep its bytes and
  // send them through Write.
  Result<std::size_t> TryWrite(std::span<const std::span<const char>>, bool = false) override { return std::size_t{0}; }
  // Not a valid descriptor, so a caller cannot use the socket directly and go around this layer.
  int NativeHandle() const override { return -1; }
};

// Both handshakes over the given ends.
async::Task<HandshakeResult> handshakeOver(net::ConnPtr server_end, net::ConnPtr client_end,
                                           std::shared_ptr<const ServerConfig> server_config,
                                           std::shared_ptr<const ClientConfig> client_config) {
  auto ex = co_await boost::asio::this_coro::executor;
  HandshakeResult r;
  r.server = std::move(*TlsConn::Server(std::move(server_end), std::move(server_config)));
  r.client = std::move(*TlsConn::Client(std::move(client_end), std::move(client_config)));
  bool server_done = false;
  // The server runs beside the client because each waits for the other's messages. It writes into
  // r, so this frame has to outlive it, which the polling loop below ensures.
  boost::asio::co_spawn(ex, testing::ServerSide(r.server.get(), {}, &r.server_err, &server_done),
                        boost::asio::detached);
  r.client_err = co_await r.client->Handshake();
  // Closing ends the stream for a server that still expects data. Otherwise the loop below could
  // wait for it without end.
  if (r.client_err) r.client->Close();
  while (!server_done) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  co_return r;
}

// Writes each pair of parts as one gathered write, then ends the stream.
async::Task<void> writePairs(TlsConn* conn, const std::vector<std::string>* parts, Error* err, bool* done) {
  // Takes two parts at a time, so the vector must hold an even number. The loop stops at the first
  // error and keeps that error for the caller.
  for (std::size_t i = 0; i < parts->size() && !*err; i += 2) {
    const std::span<const char> pieces[] = {(*parts)[i], (*parts)[i + 1]};
    *err = co_await conn->Write(std::span<const std::span<const char>>(pieces));
  }
  // Skipped after a failed write so that the first error is not overwritten.
  if (!*err) *err = co_await conn->CloseWrite();
  *done = true;
}

// Two connected ends of a loopback TCP connection whose buffers are small,
// so that the sender's socket often takes only part of what it is offered.
std::pair<net::ConnPtr, net::ConnPtr> smallTcpPair(const boost::asio::any_io_executor& ex) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose a free one; getsockname then writes it into
  // sa for the connect below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    std::abort();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the path from server to client is narrowed, as that is the way the test sends. The
  // receive buffer is set before connecting because TCP settles its window scaling during
  // connection setup.
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // One thread can do both steps: a blocking connect returns once the connection is in the
  // listener's queue, before accept4 takes it out.
  if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  using Socket = net::TcpConn::Socket;
  const boost::asio::generic::stream_protocol proto(AF_INET, SOCK_STREAM);
  return {net::NewTcpConn(Socket(ex, proto, server), "server-end"), net::NewTcpConn(Socket(ex, proto, client), "client-end")};
}

// Repeats every 23 bytes. A full record holds 16384, and 16384 % 23 is 8, so neighbouring full
// records differ and a swap or loss shows up in a comparison.
std::string pattern(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST_F(TlsConnTest, RecordsLeaveInOrderWhateverTheSocketTakes) {
  auto server = Server();
  auto client = Client();
  // The first pass writes to the TCP connection itself, which may take part of an offer at once.
  // The second hides that ability, so the records have to go through the waiting Write.
  for (bool direct : {true, false}) {
    Run([&]() -> async::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [server_end, client_end] = smallTcpPair(ex);
      if (!direct) server_end = std::make_unique<WaitingWritesOnly>(std::move(server_end));
      HandshakeResult r = co_await handshakeOver(std::move(server_end), std::move(client_end), server, client);
      CO_ASSERT(!r.client_err && !r.server_err, (r.client_err ? r.client_err : r.server_err).message());
      // Small records (which wait for company) before large ones, back to
      // back while nobody reads: the socket fills up, takes part of what it
      // is offered, and records wait behind each other.
      std::vector<std::string> parts;
      // For i = 0 the pair is 9000 and 40000 bytes, for i = 1 it is 10 and 40997. The 64 pairs
      // come to 4859264 bytes, far more than the narrowed sockets are set to hold.
      for (int i = 0; i < 64; ++i) {
        parts.push_back(pattern(i % 2 ? 10 : 9000 + i, static_cast<char>('a' + i % 20)));
        parts.push_back(pattern(40000 + 997 * i, static_cast<char>('A' + i % 20)));
      }
      std::string want;
      for (const auto& p : parts) want += p;
      Error write_err;
      bool written = false;
      // The writer gets a head start through the sleep that follows. It cannot finish before the
      // reading begins, so its records are already waiting behind each other by then.
      boost::asio::co_spawn(ex, writePairs(r.server.get(), &parts, &write_err, &written), boost::asio::detached);
      (void)co_await async::Sleep({}, std::chrono::milliseconds(20));
      std::string got;
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = co_await r.client->ReadSome(buf);
        if (!n.ok()) {
          EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().message();
          break;
        }
        got.append(buf.data(), *n);
      }
      while (!written) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      EXPECT_FALSE(write_err) << write_err.message();
      EXPECT_EQ(got.size(), want.size()) << (direct ? "direct" : "queued");
      // Compared inside EXPECT_TRUE so that a mismatch does not print several megabytes; the size
      // check above already tells a loss from a reordering.
      EXPECT_TRUE(got == want) << (direct ? "direct" : "queued");
    });
  }
}

// Counts the sends that reach the layer below.
class CountingSends final : public net::ForwardingConn {
 public:
  // The counter belongs to the test and must outlive this connection.
  CountingSends(net::ConnPtr next, int* sends) : ForwardingConn(std::move(next)), sends_(sends) {}
  async::Task<Error> Write(std::span<const std::span<const char>> data) override {
    ++*sends_;
    return ForwardingConn::Write(data);
  }
  using ForwardingConn::Write;
  Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows = false) override {
    // Counted whatever the result. An attempt that takes only part, followed by a Write for the
    // rest, therefore counts as two sends.
    ++*sends_;
    return ForwardingConn::TryWrite(data, more_follows);
  }

 private:
  int* sends_;
};

TEST_F(TlsConnTest, AWriteLeavesInOneSendWhenTheSocketTakesIt) {
  auto server = Server();
  auto client = Client();
  Run([&]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [server_end, client_end] = testing::ConnPair(ex);
    int sends = 0;
    // Only the server's end is counted, so the Echo calls below send from the server.
    server_end = std::make_unique<CountingSends>(std::move(server_end), &sends);
    HandshakeResult r = co_await handshakeOver(std::move(server_end), std::move(client_end), server, client);
    CO_ASSERT(!r.client_err && !r.server_err, (r.client_err ? r.client_err : r.server_err).message());
    // One record, several, and more than the most one send carries.
    for (std::size_t n : {100, 40000, 100000}) {
      // The handshake's own sends went through the same counter, so it restarts for each size.
      sends = 0;
      const std::string text = pattern(n, 'k');
      EXPECT_TRUE(co_await Echo(*r.server, *r.client, text) == text) << n;
      // One send carries at most 64 KiB of text here. 100 and 40000 bytes each fit in one, though
      // 40000 needs three records; 100000 gives (100000 + 65535) / 65536 = 2.
      EXPECT_EQ(sends, n <= 64 * 1024 ? 1 : static_cast<int>((n + 64 * 1024 - 1) / (64 * 1024))) << n;
    }
  });
}

TEST_F(TlsConnTest, WritesFailOnceThePeerIsGone) {
  auto server = Server();
  auto client = Client();
  Run([&]() -> async::Task<void> {
    HandshakeResult r = co_await Handshake(server, client);
    CO_ASSERT(!r.client_err && !r.server_err, (r.client_err ? r.client_err : r.server_err).message());
    r.client->Close();
    const std::string big = pattern(1 << 20, 'a');
    // An Error is true when it is set, so this expects the write to fail.
    EXPECT_TRUE(co_await r.server->Write(std::span<const char>(big)));
    const std::string small = "more";
    // The failure has to last: even a few bytes, which would fit in any buffer, must not be
    // reported as written afterwards.
    EXPECT_TRUE(co_await r.server->Write(std::span<const char>(small)));
  });
}

// The call returns an Error saying why a certificate cannot be used, so EXPECT_FALSE below means
// usable. Fields are added to one hello step by step, so that a changed answer can be traced to
// the field just added.
TEST(ClientHelloInfo, SupportsCertificate) {
  Issued root = MakeRoot("R");
  auto ec = KeyFor(MakeLeaf(root, {"x"}));
  auto rsa = KeyFor(MakeLeaf(root, {"x"}, {}, crypto::KeyType::kRSA2048));
  auto ed = KeyFor(MakeLeaf(root, {"x"}, {}, crypto::KeyType::kEd25519));
  ClientHelloInfo tls13;
  tls13.supported_versions = {kVersionTLS13};
  tls13.signature_schemes = {0x0403, 0x0804};
  EXPECT_FALSE(tls13.SupportsCertificate(*ec));
  EXPECT_FALSE(tls13.SupportsCertificate(*rsa));
  // The two schemes offered suit the EC and the RSA key; neither suits Ed25519.
  EXPECT_TRUE(tls13.SupportsCertificate(*ed));
  ClientHelloInfo tls12;
  tls12.supported_versions = {kVersionTLS12};
  tls12.cipher_suites = {0xC02F};
  tls12.signature_schemes = {0x0401, 0x0403};
  EXPECT_TRUE(tls12.SupportsCertificate(*ec));  // no ECDSA suite
  EXPECT_FALSE(tls12.SupportsCertificate(*rsa));
  // The suite objection is now gone, so the next refusal can only come from the curve list. Once
  // 0x0017 joins it the same certificate is accepted.
  tls12.cipher_suites.push_back(0xC02B);
  tls12.supported_curves = {0x0018};
  EXPECT_TRUE(tls12.SupportsCertificate(*ec));  // P-256 not offered
  tls12.supported_curves.push_back(0x0017);
  EXPECT_FALSE(tls12.SupportsCertificate(*ec));
}

}  // namespace
}  // namespace ferni::lib::tls
