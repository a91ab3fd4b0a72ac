// What the tool servers (end-to-end tests, benchmarks) share: TLS settings
// from PEM files, and a runner that serves a handler on a plain and an
// optional TLS listener until SIGINT or SIGTERM.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/async/with_ctx.h"
#include "lib/base/error.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"
#include "lib/tls/server_config.h"

namespace ferni::lib::http::tools {

// A server configuration with one certificate from PEM files, offering h2
// and http/1.1.
inline Result<std::shared_ptr<const tls::ServerConfig>> LoadTlsConfig(const std::string& cert_path,
                                                                      const std::string& key_path) {
  auto read = [](const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  };
  auto key = tls::CertifiedKey::FromPEM(read(cert_path), read(key_path));
  if (!key.ok()) return key.error();
  tls::ServerSettings settings;
  settings.certificates.push_back(*key);
  settings.alpn_protocols = {"h2", "http/1.1"};
  auto config = tls::ServerConfig::New(std::move(settings));
  if (!config.ok()) return config.error();
  return std::shared_ptr<const tls::ServerConfig>(*config);
}

struct ToolServerOptions {
  std::string addr;
  std::string tls_addr;  // "" for no TLS listener
  std::string tls_cert, tls_key;
  std::size_t loops = 1;
  ServerOptions server;
  // Stop gracefully (in-flight requests finish within this) instead of at once.
  Duration graceful_stop{};
  // Opens a listening socket for an address; ListenTCP when unset. A tool
  // measuring a program's own listener path sets it.
  std::function<Result<std::shared_ptr<net::Listener>>(const std::string&)> listen;
};

// Prints "listening on ADDR" (and "tls listening on ADDR") once serving;
// returns the process's exit status.
inline int RunToolServer(ToolServerOptions o) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the loops inherit the mask

  // Declared first, so that the listeners and the server go before the loops.
  async::Runtime rt(async::RuntimeOptions{o.loops, 1});
  auto fail = [](const Error& err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  };
  auto listen = [&o](const std::string& addr) -> Result<std::shared_ptr<net::Listener>> {
    if (o.listen) return o.listen(addr);
    auto l = ListenTCP(addr);
    if (!l.ok()) return l.error();
    return std::shared_ptr<net::Listener>(std::move(*l));
  };
  auto listener = listen(o.addr);
  if (!listener.ok()) return fail(listener.error());
  auto server = Server::New(std::move(o.server));
  server->ServeOnEveryLoop(rt, **listener);
  std::printf("listening on %s\n", (*listener)->Addr().address.c_str());
  std::shared_ptr<net::Listener> tls_listener;
  if (!o.tls_addr.empty()) {
    auto config = LoadTlsConfig(o.tls_cert, o.tls_key);
    if (!config.ok()) return fail(config.error());
    auto l = listen(o.tls_addr);
    if (!l.ok()) return fail(l.error());
    tls_listener = std::move(*l);
    server->ServeOnEveryLoop(rt, *tls_listener, *config);
    std::printf("tls listening on %s\n", tls_listener->Addr().address.c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (o.graceful_stop > Duration()) {
    async::SpawnFuture(rt.LoopAt(0).Executor(), [](std::shared_ptr<Server> s, Duration grace) -> async::Task<void> {
      auto [ctx, cancel] = async::WithTimeout(async::Background(), grace.ToChrono());
      (void)co_await s->Shutdown(ctx);
      cancel();
    }(server, o.graceful_stop)).get();
  } else {
    server->Close();
  }
  rt.Stop();
  rt.Join();
  return 0;
}

}  // namespace ferni::lib::http::tools
