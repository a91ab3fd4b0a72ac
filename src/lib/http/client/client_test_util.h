// Helpers for the client's tests: a loop to run client coroutines on, a
// raw socket server scripted per connection (for answers our own server
// would never give), and a TLS front for the test server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/runtime.h"
#include "lib/async/test_util.h"
#include "lib/crypto/test_util.h"
#include "lib/http/body.h"
#include "lib/http/client/transport.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http::testing {

// What a test wants to know about one exchange.
struct Got {
  Error err;
  int status = 0;
  std::string proto;
  Header header;
  std::string body;
  Header trailer;
  Error body_err;
  bool uncompressed = false;
  std::string alpn;
  bool resumed = false;
};

// Round-trips req on t (a transport of either kind) and reads the whole
// response.
template <class T>
async::Task<Got> Exchange(T& t, Request& req) {
  Got g;
  Result<ResponsePtr> resp = co_await t.RoundTrip(req);
  if (!resp.ok()) {
    g.err = resp.error();
    co_return g;
  }
  Response& r = **resp;
  g.status = r.status_code;
  g.proto = r.proto;
  g.header = r.header;
  g.uncompressed = r.uncompressed;
  if (r.tls) {
    g.alpn = r.tls->negotiated_protocol;
    g.resumed = r.tls->did_resume;
  }
  g.body_err = co_await ReadAll(*r.body, g.body);
  (void)r.body->Close();
  g.trailer = r.Trailer();
  co_return g;
}

// A root, a server certificate for the given names and a client
// certificate for "client.test" under it.
struct TestPKI {
  explicit TestPKI(const std::vector<std::string>& server_names)
      : root(crypto::testing::MakeRoot("Client Test Root")),
        server(crypto::testing::MakeLeaf(root, server_names)),
        client(crypto::testing::MakeLeaf(root, {"client.test"})) {}
  crypto::testing::Issued root, server, client;
};

// A loop of its own for client coroutines.
class ClientLoop {
 public:
  explicit ClientLoop(std::size_t loops = 1) : rt_(async::RuntimeOptions{loops, 2}) {}
  ~ClientLoop() {
    rt_.Stop();
    rt_.Join();
  }
  template <class F>
  auto Run(F f, std::size_t loop = 0) {
    return async::testing::RunOnLoop(rt_.LoopAt(loop), std::move(f));
  }
  // Starts f on a loop; the future gives its result.
  template <class F>
  auto Start(F f, std::size_t loop = 0) {
    return async::SpawnFuture(rt_.LoopAt(loop).Executor(), async::testing::Coro(std::move(f)));
  }
  // Lets what the loops still have queued (pools closing) run.
  void Drain() {
    for (std::size_t i = 0; i < rt_.LoopCount(); ++i) async::testing::Drain(rt_.LoopAt(i));
  }
  async::Runtime& runtime() { return rt_; }

 private:
  async::Runtime rt_;
};

// Blocking socket helpers for scripted peers.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `end` has arrived (what came after it stays in `rest`), or
// the peer closed, or 10 s passed.
inline std::string ReadUntil(int fd, std::string_view end, std::string* rest = nullptr) {
  std::string got = rest ? std::move(*rest) : std::string();
  if (rest) rest->clear();
  char buf[4096];
  for (;;) {
    if (auto pos = got.find(end); pos != std::string::npos) {
      if (rest) *rest = got.substr(pos + end.size());
      got.resize(pos + end.size());
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A loopback TCP server that runs `serve` on a thread of its own for each
// connection (the descriptor is closed after it returns).
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve_(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Serves HTTP over TLS with srv on every loop of rt. The listener must
// outlive rt's loops' tasks.
inline void ServeTLS(async::Runtime& rt, std::shared_ptr<Server> srv, net::Listener* l,
                     std::shared_ptr<const tls::ServerConfig> cfg) {
  srv->ServeOnEveryLoop(rt, *l, std::move(cfg));
}

}  // namespace ferni::lib::http::testing
