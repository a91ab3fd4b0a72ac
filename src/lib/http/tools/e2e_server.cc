// The HTTP server that the end-to-end tests drive with real clients:
//   /echo          answers with the request's method, target, length and body
//   /files/NAME    serves NAME from --dir (conditional requests, ranges)
//   /stream        a streamed (chunked) answer with a trailer
//   /slow          waits for the client to go away (its context ends)
//   /delay         answers after 300 ms (for graceful shutdown)
//   /bytes?n=N     N bytes of "x" (for flow control)
//   /push          HTTP/2: pushes /echo?pushed=1, then answers
// HTTP/2 is spoken with prior knowledge on the plain port, and by ALPN on a
// TLS port when --tls-cert and --tls-key are given.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/async/runtime.h"
#include "lib/async/timer.h"
#include "lib/fs/os_file.h"
#include "lib/http/serve_content.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"

#include "lib/http/tools/tool_server.h"

namespace http = ferni::lib::http;
namespace async = ferni::lib::async;
using namespace std::chrono_literals;

namespace {

class E2EHandler final : public http::Handler {
 public:
  explicit E2EHandler(std::string dir) : dir_(std::move(dir)) {}

  async::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string& path = r.url.path;
    if (path == "/echo") {
      std::string body;
      ferni::lib::Error err = co_await http::ReadAll(*r.body, body, 16 << 20);
      if (err) {
        co_await http::WriteError(w, err.message(), 400);
        co_return;
      }
      std::string out = "method=" + r.method + "\nuri=" + r.request_uri + "\nproto=" + r.proto +
                        "\nlength=" + std::to_string(r.content_length) + "\nbody=" + body + "\n";
      for (const auto& f : r.trailer.Fields()) out += "trailer " + f.name + "=" + f.value + "\n";
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      co_await w.WriteString(out);
    } else if (path.starts_with("/files/") && path.find("..") == std::string::npos) {
      const std::string name = path.substr(7);
      auto f = ferni::lib::fs::OsFile::Open(dir_ + "/" + name);
      auto info = f.ok() ? (*f)->Stat() : ferni::lib::Result<ferni::lib::fs::FileInfo>(f.error());
      if (!info.ok() || info->IsDir()) {
        co_await http::WriteError(w, "404 page not found", 404);
        co_return;
      }
      w.Header().Set("Etag", "\"" + std::to_string(info->size) + "-" + std::to_string(info->mod_time.Unix()) + "\"");
      co_await http::ServeContent(w, r, name, info->mod_time, **f);
    } else if (path == "/stream") {
      w.Header().Set("Trailer", "X-Checksum");
      w.Header().Set("Content-Type", "text/plain");
      for (int i = 0; i < 3; ++i) {
        co_await w.WriteString("part " + std::to_string(i) + "\n");
        co_await http::ResponseController(w).Flush();
      }
      w.Header().Set("X-Checksum", "abc123");
    } else if (path == "/slow") {
      (void)co_await async::Sleep(r.Context(), 30s);
      co_await w.WriteString("done\n");
    } else if (path == "/delay") {
      (void)co_await async::Sleep(r.Context(), 300ms);
      co_await w.WriteString("delayed\n");
    } else if (path == "/bytes") {
      const std::string n = r.url.raw_query.starts_with("n=") ? r.url.raw_query.substr(2) : "0";
      co_await w.WriteString(std::string(std::strtoul(n.c_str(), nullptr, 10), 'x'));
    } else if (path == "/push") {
      if (auto* pusher = http::FindCapability<http::Pusher>(w)) {
        const http::PushOptions options;
        (void)co_await pusher->Push("/echo?pushed=1", options);
      }
      co_await w.WriteString("pushed page\n");
    } else {
      co_await http::WriteError(w, "404 page not found", 404);
    }
  }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  http::tools::ToolServerOptions o;
  o.addr = "127.0.0.1:0";
  std::string dir = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--addr")) o.addr = argv[i + 1];
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-cert")) o.tls_cert = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls-key")) o.tls_key = argv[i + 1];
  }
  if (!o.tls_cert.empty()) o.tls_addr = "127.0.0.1:0";
  o.loops = 2;
  o.server.handler = std::make_shared<E2EHandler>(dir);
  o.server.read_header_timeout = ferni::lib::kSecond * 10;
  o.server.idle_timeout = ferni::lib::kSecond * 30;
  o.server.protocols.h2 = true;
  o.server.protocols.h2c = true;
  o.graceful_stop = ferni::lib::kSecond * 5;
  return http::tools::RunToolServer(std::move(o));
}
