// Server-initiated renegotiation against a plain OpenSSL TLS 1.2 server
// that asks for a new handshake between two messages, while our client
// reads and writes on a non-blocking socket.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <thread>

#include "lib/tls/test_util.h"

namespace ferni::lib::tls {
namespace {

using crypto::testing::Issued;
using crypto::testing::MakeLeaf;
using crypto::testing::MakeRoot;

struct ServerOutcome {
  int renegotiated = 0;  // rounds whose renegotiation completed
  std::string error;     // why the server gave up, if it did
};

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no error queued" : out;
}

// Per round: sends "msg N\n", asks for a renegotiation, then reads until
// the client's "ping N\n" arrived and the new handshake completed. Ends
// with "done\n". Blocking socket; runs on its own thread.
// With `next`, the server presents that certificate from the first
// renegotiation on.
ServerOutcome runServer(int fd, const Issued& id, int rounds, const Issued* next) {
  ServerOutcome out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // Every renegotiation is a full handshake, with the certificate.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_use_certificate(ctx, id.cert.get());
  SSL_CTX_use_PrivateKey(ctx, id.key.get());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Return after each handshake so the loop can see it completed.
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
  auto fail = [&](const std::string& what) { out.error = what + ": " + sslErrors(); };
  auto write = [&](const std::string& text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  };
  if (SSL_accept(ssl) != 1) {
    fail("accept");
  } else {
    for (int i = 1; i <= rounds && out.error.empty(); i++) {
      if (!write("msg " + std::to_string(i) + "\n")) {
        fail("write");
        break;
      }
      if (next && (SSL_use_certificate(ssl, next->cert.get()) != 1 || SSL_use_PrivateKey(ssl, next->key.get()) != 1)) {
        fail("switching certificates");
        break;
      }
      if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
        fail("renegotiate");
        break;
      }
      const std::string want = "ping " + std::to_string(i) + "\n";
      std::string got;
      while (SSL_renegotiate_pending(ssl) || got.find(want) == std::string::npos) {
        char buf[256];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          fail("round " + std::to_string(i));
          break;
        }
      }
      if (out.error.empty()) out.renegotiated++;
    }
    if (out.error.empty() && write("done\n")) {
      char buf[16];
      (void)SSL_read(ssl, buf, sizeof buf);  // until the client closes
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

struct ClientOutcome {
  std::string received;  // everything read before the connection ended
  Error read_err;        // how it ended
  Error write_err;
  Error handshake_err;
};

class RenegotiationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server thread writes on a blocking socket the client may have closed.
    ::signal(SIGPIPE, SIG_IGN);
    root_ = new Issued(MakeRoot("Renegotiation Root"));
    leaf_ = new Issued(MakeLeaf(*root_, {"a.test"}));
    other_leaf_ = new Issued(MakeLeaf(*root_, {"a.test"}));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete leaf_;
    delete other_leaf_;
  }

  // Runs the server for `rounds` rounds against a client with the given
  // level. The client answers each "msg N" with "ping N": from the same
  // coroutine after the read (sequential), or from a second coroutine while
  // the reader keeps reading, so that the write meets the renegotiation in
  // progress (concurrent).
  std::pair<ServerOutcome, ClientOutcome> Run(Renegotiation level, int rounds, bool concurrent,
                                              const Issued* next = nullptr) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Neither end may hang the test if the other stops answering.
    timeval limit{10, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ServerOutcome server;
    std::thread server_thread([&] { server = runServer(fds[0], *leaf_, rounds, next); });

    ClientSettings s;
    s.roots = testing::PoolOf(*root_);
    s.server_name = "a.test";
    s.renegotiation = level;
    auto config = ClientConfig::New(std::move(s));
    EXPECT_TRUE(config.ok()) << config.error().message();

    ClientOutcome client = async::testing::RunOnLoop(runtime_.LoopAt(0), [&]() -> async::Task<ClientOutcome> {
      auto ex = co_await boost::asio::this_coro::executor;
      const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
      auto tcp = net::NewTcpConn(net::TcpConn::Socket(ex, proto, fds[1]), "server");
      auto conn = std::move(*TlsConn::Client(std::move(tcp), *config));
      ClientOutcome out;
      if ((out.handshake_err = co_await conn->Handshake())) co_return out;
      if (concurrent) {
        bool reading = true;
        boost::asio::co_spawn(ex, readAll(conn.get(), &out, &reading), boost::asio::detached);
        for (int i = 1; i <= rounds && !out.write_err; i++) {
          const std::string msg = "msg " + std::to_string(i) + "\n";
          while (reading && out.received.find(msg) == std::string::npos)
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
          if (!reading) break;
          const std::string ping = "ping " + std::to_string(i) + "\n";
          out.write_err = co_await conn->Write(std::span<const char>(ping));
        }
        while (reading && out.received.find("done\n") == std::string::npos)
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
        conn->Close();
        while (reading) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      } else {
        std::vector<char> buf(1024);
        for (int i = 1; i <= rounds + 1; i++) {
          const std::string want = i <= rounds ? "msg " + std::to_string(i) + "\n" : "done\n";
          while (out.received.find(want) == std::string::npos) {
            auto n = co_await conn->ReadSome(buf);
            if (!n.ok()) {
              out.read_err = n.error();
              co_return out;
            }
            out.received.append(buf.data(), *n);
          }
          if (i > rounds) break;
          const std::string ping = "ping " + std::to_string(i) + "\n";
          if ((out.write_err = co_await conn->Write(std::span<const char>(ping)))) co_return out;
        }
        conn->Close();
      }
      co_return out;
    });
    server_thread.join();
    return {server, client};
  }

  static async::Task<void> readAll(TlsConn* conn, ClientOutcome* out, bool* reading) {
    std::vector<char> buf(1024);
    for (;;) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) {
        out->read_err = n.error();
        break;
      }
      out->received.append(buf.data(), *n);
    }
    *reading = false;
  }

  async::Runtime runtime_{async::RuntimeOptions{.loops = 1, .blocking_threads = 1}};
  static inline Issued* root_;
  static inline Issued* leaf_;
  static inline Issued* other_leaf_;
};

TEST_F(RenegotiationTest, LevelsBoundWhatTheServerMayAsk) {
  struct Case {
    Renegotiation level;
    int rounds;
    int want_renegotiated;
  } cases[] = {
      {Renegotiation::kNever, 1, 0},
      {Renegotiation::kOnce, 1, 1},
      {Renegotiation::kOnce, 2, 1},
      {Renegotiation::kFreely, 3, 3},
  };
  for (const Case& c : cases) {
    for (bool concurrent : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(c.level) << ", rounds " << c.rounds
                                        << (concurrent ? ", concurrent" : ", sequential"));
      auto [server, client] = Run(c.level, c.rounds, concurrent);
      ASSERT_FALSE(client.handshake_err) << client.handshake_err.message();
      EXPECT_EQ(server.renegotiated, c.want_renegotiated) << server.error;
      // Every message sent before the refused renegotiation still arrives.
      for (int i = 1; i <= c.rounds; i++)
        EXPECT_NE(client.received.find("msg " + std::to_string(i) + "\n"), std::string::npos) << client.received;
      if (c.want_renegotiated == c.rounds) {
        EXPECT_TRUE(server.error.empty()) << server.error;
        EXPECT_NE(client.received.find("done\n"), std::string::npos) << client.received;
        EXPECT_FALSE(client.write_err) << client.write_err.message();
      } else {
        // The server gives up on the refusal and the client's read ends
        // with an error, not a hang.
        EXPECT_NE(server.error.find("round " + std::to_string(c.want_renegotiated + 1)), std::string::npos)
            << server.error;
        EXPECT_EQ(client.received.find("done\n"), std::string::npos);
        EXPECT_TRUE(client.read_err) << client.received;
      }
    }
  }
}

TEST_F(RenegotiationTest, ServerMayNotChangeItsCertificate) {
  // Another certificate, valid for the same name, from the same root.
  auto [server, client] = Run(Renegotiation::kFreely, 1, false, other_leaf_);
  ASSERT_FALSE(client.handshake_err) << client.handshake_err.message();
  EXPECT_EQ(server.renegotiated, 0) << server.error;
  EXPECT_NE(client.received.find("msg 1\n"), std::string::npos) << client.received;
  EXPECT_EQ(client.read_err.message(), "tls: failed to verify certificate: application verification failure");
}

}  // namespace
}  // namespace ferni::lib::tls
