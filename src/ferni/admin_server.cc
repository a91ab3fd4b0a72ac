#include "ferni/admin_server.h"

#include <chrono>
#include <mutex>

#include "ferni/admin.h"
#include "ferni/listeners.h"
#include "ferni/network_address.h"
#include "ferni/process_runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/log/field.h"

namespace ferni {

using lib::Errorf;
namespace http = lib::http;
namespace log = lib::log;
using lib::async::Task;

namespace {

constexpr int kStopGraceSeconds = 10;

struct AdminServers {
  std::mutex mu;
  std::shared_ptr<AdminServer> local;
  std::shared_ptr<AdminServer> remote;
};
AdminServers& adminServers() {
  static AdminServers* s = new AdminServers;
  return *s;
}

log::Logger adminLogger() { return log::Log().Named("admin"); }

// Serves the listener until the server shuts down.
Task<void> serveAdmin(std::shared_ptr<AdminServer> s, log::Logger logger) {
  Error err = co_await s->server->Serve(*s->listener);
  if (lib::Is(err, http::ErrServerClosed()) || s->server->ShuttingDown()) co_return;
  logger.Error("admin server shutdown for unknown reason", log::Err(err));
}

Task<void> stopInBackground(std::shared_ptr<AdminServer> s, std::string message) {
  if (Error err = co_await stopAdminServer(std::move(s))) adminLogger().Error(message, log::Err(err));
}

// Makes the local server of cfg and starts serving; null when the endpoint
// is disabled.
Result<std::shared_ptr<AdminServer>> startLocalAdminServer(Config& cfg, Context& ctx) {
  if (!cfg.admin) {
    cfg.admin.emplace();
    cfg.admin->listen = DefaultAdminListen();
  }
  const AdminConfig& admin = *cfg.admin;
  log::Logger logger = adminLogger();
  if (admin.disabled) {
    logger.Warn("admin endpoint disabled");
    return std::shared_ptr<AdminServer>();
  }

  Result<NetworkAddress> addr = parseAdminListenAddr(admin.listen, DefaultAdminListen());
  if (!addr) return addr.error();
  Result<std::shared_ptr<adminHandler>> handler = newAdminHandler(admin, *addr, false, ctx);
  if (!handler) return handler.error();

  Result<std::shared_ptr<AdminServer>> made = newAdminServer(*addr, lib::async::Background(), *handler, logger);
  if (!made) return made.error();
  std::shared_ptr<AdminServer> s = *made;
  {
    AdminServers& servers = adminServers();
    std::lock_guard lock(servers.mu);
    servers.local = s;
  }
  ProcessRuntime().Spawn(serveAdmin(s, logger));

  const std::vector<http::URL>& origins = (*handler)->allowedOriginURLs();
  logger.Info("admin endpoint started", log::String("address", s->address),
              log::Bool("enforce_origin", admin.enforce_origin), log::Array("origins", loggableURLArray(origins)));
  if (!(*handler)->enforceHost())
    logger.Warn("admin endpoint on open interface; host checking disabled", log::String("address", s->address));
  return s;
}

}  // namespace

http::ServerOptions adminServerOptions(std::shared_ptr<http::Handler> handler, log::Logger logger) {
  using namespace std::chrono_literals;
  http::ServerOptions opts;
  opts.handler = std::move(handler);
  opts.read_timeout = 10s;
  opts.read_header_timeout = 5s;
  opts.idle_timeout = 60s;
  opts.max_header_bytes = 65536;
  opts.logger = std::move(logger);
  return opts;
}

Result<std::shared_ptr<AdminServer>> newAdminServer(const NetworkAddress& addr, lib::async::Ctx ctx,
                                                    std::shared_ptr<http::Handler> handler, log::Logger server_logger) {
  Result<Listened> listened = addr.Listen(std::move(ctx), 0, ListenConfig{});
  if (!listened) return listened.error();
  auto* stream = std::get_if<std::shared_ptr<Listener>>(&*listened);
  if (!stream) {
    (void)CloseListened(*listened);
    return Errorf("admin endpoint needs a stream network; cannot listen on: %s", addr.String());
  }
  auto s = std::make_shared<AdminServer>();
  s->address = addr.String();
  s->listener = *stream;
  s->server = http::Server::New(adminServerOptions(std::move(handler), std::move(server_logger)));
  return s;
}

std::shared_ptr<AdminServer> currentLocalAdminServer() {
  AdminServers& servers = adminServers();
  std::lock_guard lock(servers.mu);
  return servers.local;
}

std::shared_ptr<AdminServer> currentRemoteAdminServer() {
  AdminServers& servers = adminServers();
  std::lock_guard lock(servers.mu);
  return servers.remote;
}

std::shared_ptr<AdminServer> exchangeRemoteAdminServer(std::shared_ptr<AdminServer> s) {
  AdminServers& servers = adminServers();
  std::lock_guard lock(servers.mu);
  std::swap(servers.remote, s);
  return s;
}

Error replaceLocalAdminServer(Config& cfg, Context& ctx) {
  std::shared_ptr<AdminServer> old = currentLocalAdminServer();
  Result<std::shared_ptr<AdminServer>> started = startLocalAdminServer(cfg, ctx);
  if (!started) return started.error();
  if (!*started) {
    // Disabled: nothing takes the old server's place.
    AdminServers& servers = adminServers();
    std::lock_guard lock(servers.mu);
    servers.local.reset();
  }
  if (old) stopAdminServerInBackground(std::move(old), "stopping current admin endpoint");
  return {};
}

Task<Error> stopAdminServer(std::shared_ptr<AdminServer> s) {
  if (!s) co_return Error("no admin server");
  auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Background(), std::chrono::seconds(kStopGraceSeconds));
  Error err = co_await s->server->Shutdown(ctx);
  cancel();
  // The server closes the listeners it serves; this one may never have been
  // served when the stop came first.
  if (s->listener) (void)s->listener->Close();
  if (err) {
    if (lib::Is(err, lib::ErrDeadlineExceeded())) err = Errorf("stopping admin server: %ds timeout", kStopGraceSeconds);
    co_return Errorf("shutting down admin server: %w", err);
  }
  adminLogger().Info("stopped previous server", log::String("address", s->address));
  co_return Error();
}

void stopAdminServerInBackground(std::shared_ptr<AdminServer> s, std::string message) {
  ProcessRuntime().Spawn(stopInBackground(std::move(s), std::move(message)));
}

}  // namespace ferni
