// A small HTTP server for load benchmarks: serves a fixed small response at
// /small and a file (with sendfile) at /file, on N event loops. HTTP/2 is
// spoken with prior knowledge on --addr, and by ALPN on --tls-addr.
//
//   bench_server --addr 127.0.0.1:8080 --loops 4 --file /path/to/64k.bin
//                [--tls-addr 127.0.0.1:8443 --tls-cert cert.pem --tls-key key.pem]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/fs/os_file.h"
#include "lib/http/serve_content.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"
#include "lib/http/tools/serve_tls.h"

namespace http = ferni::lib::http;
namespace async = ferni::lib::async;
using namespace std::chrono_literals;

namespace {

class BenchHandler final : public http::Handler {
 public:
  explicit BenchHandler(std::string file) : file_(std::move(file)) {}

  async::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.url.path == "/small") {
      w.Header().Set("Content-Type", "text/plain");
      co_await w.WriteString("Hello, World!");
      co_return;
    }
    if (r.url.path == "/file" && !file_.empty()) {
      auto f = ferni::lib::fs::OsFile::Open(file_);
      if (f.ok()) {
        w.Header().Set("Content-Type", "application/octet-stream");
        co_await http::ServeContent(w, r, file_, ferni::lib::Time(), **f);
        co_return;
      }
    }
    co_await w.WriteHeader(404);
  }

 private:
  std::string file_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8080", file, tls_addr, tls_cert, tls_key;
  std::size_t loops = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--addr")) addr = argv[i + 1];
    else if (!std::strcmp(argv[i], "--loops")) loops = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-addr")) tls_addr = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-cert")) tls_cert = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-key")) tls_key = argv[i + 1];
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the loops inherit the mask

  // Declared first, so that the listener and the server go before the loops.
  async::Runtime rt(async::RuntimeOptions{loops, 1});
  auto listener = http::ListenTCP(addr);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  http::ServerOptions opts;
  opts.handler = std::make_shared<BenchHandler>(file);
  // The peer's defaults: 60 s for a request head, 75 s idle keep-alive.
  opts.read_header_timeout = 60s;
  opts.idle_timeout = 75s;
  opts.protocols.h2 = true;
  opts.protocols.h2c = true;
  auto server = http::Server::New(std::move(opts));
  server->ServeOnEveryLoop(rt, **listener);
  std::printf("listening on %s\n", (*listener)->Addr().address.c_str());
  std::unique_ptr<ferni::lib::net::Listener> tls_listener;
  if (!tls_addr.empty()) {
    auto config = http::tools::LoadTlsConfig(tls_cert, tls_key);
    auto l = http::ListenTCP(tls_addr);
    if (!config.ok() || !l.ok()) {
      std::fprintf(stderr, "%s\n", (config.ok() ? l.error() : config.error()).message().c_str());
      return 1;
    }
    tls_listener = std::move(*l);
    server->ServeOnEveryLoop(rt, *tls_listener, *config);
    std::printf("tls listening on %s\n", tls_listener->Addr().address.c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (tls_listener) (void)tls_listener->Close();
  server->Close();
  rt.Stop();
  rt.Join();
  return 0;
}
