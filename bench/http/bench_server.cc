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
#include <variant>

#include "ferni/network_address.h"
#include "lib/base/format.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/fs/os_file.h"
#include "lib/http/serve_content.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"
#include "lib/http/tools/tool_server.h"

namespace http = ferni::lib::http;
namespace async = ferni::lib::async;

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

// Listeners come from the shared listener pool, as the server's own do.
ferni::lib::Result<std::shared_ptr<ferni::lib::net::Listener>> listenThroughPool(const std::string& addr) {
  auto parsed = ferni::ParseNetworkAddress(addr);
  if (!parsed.ok()) return parsed.error();
  auto listened = parsed->Listen(async::Background(), 0, ferni::ListenConfig{});
  if (!listened.ok()) return listened.error();
  auto* stream = std::get_if<std::shared_ptr<ferni::lib::net::Listener>>(&*listened);
  if (!stream) return ferni::lib::Errorf("not a stream listener: %s", addr);
  return *stream;
}

}  // namespace

int main(int argc, char** argv) {
  http::tools::ToolServerOptions o;
  o.listen = listenThroughPool;
  o.addr = "127.0.0.1:8080";
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--addr")) o.addr = argv[i + 1];
    else if (!std::strcmp(argv[i], "--loops")) o.loops = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-addr")) o.tls_addr = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-cert")) o.tls_cert = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-key")) o.tls_key = argv[i + 1];
  }
  o.server.handler = std::make_shared<BenchHandler>(file);
  // The peer's defaults: 60 s for a request head, 75 s idle keep-alive.
  o.server.read_header_timeout = ferni::lib::kSecond * 60;
  o.server.idle_timeout = ferni::lib::kSecond * 75;
  o.server.protocols.h2 = true;
  o.server.protocols.h2c = true;
  return http::tools::RunToolServer(std::move(o));
}
