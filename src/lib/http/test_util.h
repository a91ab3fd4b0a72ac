// Helpers for the tests of this folder: a server on loopback run by its own
// runtime, and a blocking raw-socket client that reads responses strictly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/async/runtime.h"
#include "lib/async/test_util.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"
#include "lib/tls/server_config.h"

namespace ferni::lib::http::testing {

class TestServer {
 public:
  explicit TestServer(ServerOptions opts, std::size_t loops = 2) : rt_(async::RuntimeOptions{loops, 2}) {
    auto l = ListenTCP("127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    server_ = Server::New(std::move(opts));
    server_->ServeOnEveryLoop(rt_, *listener_);
    port_ = std::stoi(listener_->Addr().address.substr(listener_->Addr().address.rfind(':') + 1));
  }
  ~TestServer() {
    server_->Close();
    // Let the loops run the closes (and the wake-ups of parked connections
    // they cause) before they stop: a parked connection owns itself until
    // its wait ends.
    for (int round = 0; round < 3; ++round) drainLoops();
    rt_.Stop();
    rt_.Join();
  }
  int Port() const { return port_; }
  // Serves TLS with config on a second listener of this server (it lives as
  // long as the server's loops); returns its port.
  int ServeTLS(std::shared_ptr<const tls::ServerConfig> config) {
    auto l = ListenTCP("127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error(l.error().message());
    extra_listeners_.push_back(std::move(*l));
    server_->ServeOnEveryLoop(rt_, *extra_listeners_.back(), std::move(config));
    const std::string& a = extra_listeners_.back()->Addr().address;
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  Server& server() { return *server_; }
  async::Runtime& runtime() { return rt_; }
  // Runs a graceful shutdown on a loop and waits for its result.
  Error Shutdown(std::chrono::milliseconds grace) {
    return async::SpawnFuture(rt_.LoopAt(0).Executor(),
                              [](std::shared_ptr<Server> s, std::chrono::milliseconds g) -> async::Task<Error> {
                                auto [ctx, cancel] = async::WithTimeout(async::Background(), g);
                                Error err = co_await s->Shutdown(ctx);
                                cancel();
                                co_return err;
                              }(server_, grace))
        .get();
  }

 private:
  // Returns once every loop has run what was posted to it before, or has
  // not within a second (a test may hold or have stopped a loop).
  void drainLoops() {
    for (std::size_t i = 0; i < rt_.LoopCount(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      boost::asio::post(rt_.LoopAt(i).IoContext(), [done] { done->set_value(); });
      done->get_future().wait_for(std::chrono::seconds(1));
    }
  }

  async::Runtime rt_;
  std::unique_ptr<net::Listener> listener_;
  std::vector<std::unique_ptr<net::Listener>> extra_listeners_;
  std::shared_ptr<Server> server_;
  int port_ = 0;
};

struct RawResponse {
  std::string proto;
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::multimap<std::string, std::string> trailers;
  bool chunked = false;
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class RawClient {
 public:
  // receive_buffer: the socket's SO_RCVBUF before it connects (0: the
  // system's), for a client that takes answers slowly.
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10), int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the peer closes (or the timeout).
  std::string ReadToEnd() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the peer closed the connection (a read returns end of stream),
  // waiting at most the timeout.
  bool PeerClosed() {
    if (!pending_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) pending_.push_back(c);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // One response; nullopt when the connection ended first or the framing
  // is broken. A response to HEAD has no body: pass head_request.
  std::optional<RawResponse> ReadResponse(bool head_request = false) {
    std::optional<RawResponse> head = ReadHead();
    if (!head) return std::nullopt;
    RawResponse r = std::move(*head);
    std::string line;
    if (r.status < 200 && r.status != 101) {
      interim_.push_back(r);
      return ReadResponse(head_request);
    }
    if (head_request || r.status == 204 || r.status == 304 || r.status == 101) return r;
    auto te = r.headers.find("Transfer-Encoding");
    if (te != r.headers.end() && te->second == "chunked") {
      r.chunked = true;
      for (;;) {
        if (!readLine(line)) return std::nullopt;
        const std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) break;
        std::string data;
        if (!readN(size + 2, data)) return std::nullopt;
        r.body.append(data, 0, size);
      }
      if (!readFields(r.trailers)) return std::nullopt;
      return r;
    }
    auto cl = r.headers.find("Content-Length");
    if (cl != r.headers.end()) {
      if (!readN(std::stoul(cl->second), r.body)) return std::nullopt;
      return r;
    }
    r.body = ReadToEnd();
    return r;
  }
  // Only a status line and header fields (an interim response, say).
  std::optional<RawResponse> ReadHead() {
    RawResponse r;
    std::string line;
    if (!readLine(line)) return std::nullopt;
    const auto sp1 = line.find(' ');
    if (sp1 == std::string::npos) return std::nullopt;
    r.proto = line.substr(0, sp1);
    r.status = std::atoi(line.c_str() + sp1 + 1);
    if (line.size() > sp1 + 5) r.reason = line.substr(sp1 + 5);
    if (!readFields(r.headers)) return std::nullopt;
    return r;
  }
  // Interim (1xx) responses seen before the final ones, in order.
  std::vector<RawResponse> interim_;

 private:
  bool fill() {
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool readLine(std::string& line) {
    for (;;) {
      const auto pos = pending_.find("\r\n");
      if (pos != std::string::npos) {
        line = pending_.substr(0, pos);
        pending_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool readN(std::size_t n, std::string& out) {
    while (pending_.size() < n)
      if (!fill()) return false;
    out.append(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }
  bool readFields(std::multimap<std::string, std::string>& fields) {
    std::string line;
    for (;;) {
      if (!readLine(line)) return false;
      if (line.empty()) return true;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return false;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      fields.emplace(line.substr(0, colon), value);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A handler made of a lambda.
template <class F>
std::shared_ptr<Handler> Handle(F f) {
  struct LambdaHandler final : Handler {
    explicit LambdaHandler(F fn) : fn(std::move(fn)) {}
    async::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn(w, r); }
    F fn;
  };
  return std::make_shared<LambdaHandler>(std::move(f));
}

}  // namespace ferni::lib::http::testing
