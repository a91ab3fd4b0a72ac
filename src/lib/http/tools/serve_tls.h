// TLS for the tool servers (e2e, benchmarks): accepts on a listener, runs
// each handshake, and hands the connection to the HTTP server with what ALPN
// chose (so HTTP/2 is served when the client asked for "h2").
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lib/async/asio.h"
#include "lib/async/with_ctx.h"
#include "lib/http/server.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/tls_conn.h"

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

// Accepts until l is closed; each connection's handshake runs on its own.
inline async::Task<void> ServeTls(std::shared_ptr<Server> server, net::Listener& l,
                                  std::shared_ptr<const tls::ServerConfig> config) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await l.Accept();
    if (!accepted.ok()) co_return;
    auto conn = tls::TlsConn::Server(net::NewTcpConn(std::move(accepted->socket)), config);
    if (!conn.ok()) continue;
    auto handshake = [](std::shared_ptr<Server> s, std::unique_ptr<tls::TlsConn> c) -> async::Task<void> {
      auto [ctx, cancel] = async::WithTimeout(async::Background(), std::chrono::seconds(10));
      Error err = co_await c->Handshake(ctx);
      cancel();
      if (err) co_return;
      ConnInfo info;
      info.negotiated_protocol = c->State().negotiated_protocol;
      info.tls = std::make_shared<tls::ConnectionState>(c->State());
      s->ServeConn(std::move(c), std::move(info));
    };
    boost::asio::co_spawn(ex, handshake(server, std::move(*conn)), boost::asio::detached);
  }
}

}  // namespace ferni::lib::http::tools
