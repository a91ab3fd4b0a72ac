/*
 * Runs the HTTP servers of the admin API and keeps the current local and remote one in a registry
 * behind one mutex. A local change has two phases: prepareLocalAdminServer does the work that can
 * fail, including binding the address, and Commit publishes the result. On an unchanged address
 * the running server stays and only its handler is switched; otherwise a new server starts and the
 * old one is stopped in the background. Servers are held by shared pointers, so one that has left
 * the registry lives on until its tasks are done.
 */
#include "ferni/admin_server.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "ferni/admin.h"
#include "ferni/listeners.h"
#include "ferni/network_address.h"
#include "ferni/process_runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/log/field.h"

namespace ferni {

using lib::net::Listener;

using lib::Errorf;
namespace http = lib::http;
namespace log = lib::log;
using lib::async::Task;

namespace {

constexpr int kStopGraceSeconds = 10;

// A null pointer means that there is no such endpoint. The mutex guards the two pointers, not the
// servers behind them.
struct AdminServers {
  std::mutex mu;
  std::shared_ptr<AdminServer> local;
  std::shared_ptr<AdminServer> remote;
};
// Never destroyed, so background tasks can still reach it while the process exits.
AdminServers& adminServers() {
  static AdminServers* s = new AdminServers;
  return *s;
}

log::Logger adminLogger() { return log::Log().Named("admin"); }

// Serves the listener until the server shuts down.
Task<void> serveAdmin(std::shared_ptr<AdminServer> s, log::Logger logger) {
  // The task owns a reference to s, which keeps the server and its listener alive for as long as
  // Serve runs.
  Error err = co_await s->server->Serve(*s->listener);
  // Set however serving ended, so that reusableLocalServer does not hand a new handler to a server
  // that no longer accepts connections.
  s->serving_ended = true;
  // Any error during a shutdown is an expected end and is not logged.
  if (lib::Is(err, http::ErrServerClosed()) || s->server->ShuttingDown()) co_return;
  logger.Error("admin server shutdown for unknown reason", log::Err(err));
}

// Takes the message as a string by value because the coroutine can outlive its caller.
Task<void> stopInBackground(std::shared_ptr<AdminServer> s, std::string message) {
  if (Error err = co_await stopAdminServer(std::move(s))) adminLogger().Error(message, log::Err(err));
}

void logEndpoint(const log::Logger& logger, std::string_view msg, const AdminServer& s, const AdminServerHandler& h) {
  logger.Info(msg, log::String("address", s.address), log::Bool("enforce_origin", h.enforceOrigin()),
              log::Array("origins", LoggableURLArray(h.allowedOriginURLs())));
  if (!h.enforceHost())
    logger.Warn("admin endpoint on open interface; host checking disabled", log::String("address", s.address));
}

// The admin settings of cfg, the defaults filled in when it has none.
AdminConfig& adminSettings(Config& cfg) {
  // The defaults are written into cfg itself, so whoever reads cfg later sees them too.
  if (!cfg.admin) {
    cfg.admin.emplace();
    cfg.admin->listen = DefaultAdminListen();
  }
  return *cfg.admin;
}

// The running local server when it can take a handler for addr.
std::shared_ptr<AdminServer> reusableLocalServer(const NetworkAddress& addr) {
  std::shared_ptr<AdminServer> running = currentLocalAdminServer();
  // Compares the configured address, not the bound port, and rules out a server that has ended or
  // is being shut down.
  if (!running || running->addr != addr || running->serving_ended || running->server->ShuttingDown()) return nullptr;
  return running;
}

}  // namespace

http::ServerOptions adminServerOptions(std::shared_ptr<http::Handler> handler, log::Logger logger) {
  using namespace std::chrono_literals;
  http::ServerOptions opts;
  opts.handler = std::move(handler);
  opts.read_timeout = lib::kSecond * 10;
  opts.read_header_timeout = lib::kSecond * 5;
  opts.idle_timeout = lib::kSecond * 60;
  opts.max_header_bytes = 65536;
  opts.logger = std::move(logger);
  return opts;
}

void SwitchingHandler::Switch(std::shared_ptr<http::Handler> h) {
  std::lock_guard lock(mu_);
  current_ = std::move(h);
}

std::shared_ptr<http::Handler> SwitchingHandler::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Takes its own reference first, so a request finishes on the handler it began with even if Switch
// replaces it meanwhile. The lock is not held while the handler runs.
Task<void> SwitchingHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<http::Handler> h = Current();
  co_await h->ServeHTTP(w, r);
}

// The result is already bound but not yet serving: the caller has to start serving it or close its
// listener.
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
  s->addr = addr;
  s->address = addr.String();
  s->listener = *stream;
  // The server is given this wrapper for good, which lets a later configuration change the handler
  // without a restart.
  s->handler = std::make_shared<SwitchingHandler>(std::move(handler));
  s->server = http::Server::New(adminServerOptions(s->handler, std::move(server_logger)));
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
  // After the swap s holds the previous server, which the caller now has to stop. Passing null
  // clears the entry.
  std::swap(servers.remote, s);
  return s;
}

// Parses the address without binding it and, unlike adminSettings, leaves cfg unchanged.
Error checkLocalAdminSettings(const Config& cfg) {
  if (cfg.admin && cfg.admin->disabled) return {};
  const std::string& listen = cfg.admin ? cfg.admin->listen : DefaultAdminListen();
  return parseAdminListenAddr(listen, DefaultAdminListen()).error();
}

Result<std::unique_ptr<LocalAdminChange>> prepareLocalAdminServer(Config& cfg, Context& ctx) {
  auto change = std::make_unique<LocalAdminChange>();
  const AdminConfig& admin = adminSettings(cfg);
  // The change then has no server, and its Commit removes and stops the running one.
  if (admin.disabled) return change;

  Result<NetworkAddress> addr = parseAdminListenAddr(admin.listen, DefaultAdminListen());
  if (!addr) return addr.error();
  Result<std::shared_ptr<AdminServerHandler>> handler = newAdminHandler(admin, *addr, false, ctx);
  if (!handler) return handler.error();
  change->handler_ = *handler;
  // Looked up before listening, because a reused server already holds the address.
  change->server_ = reusableLocalServer(*addr);
  if (change->server_) return change;

  Result<std::shared_ptr<AdminServer>> made = newAdminServer(*addr, lib::async::Background(), *handler, adminLogger());
  if (!made) return made.error();
  change->server_ = *made;
  // Set only once server_ is in place, since the destructor follows server_ when this is true.
  change->fresh_ = true;
  return change;
}

// A change dropped before Commit gives back the address it bound; a reused server is left running.
LocalAdminChange::~LocalAdminChange() {
  if (!committed_ && fresh_) (void)server_->listener->Close();
}

void LocalAdminChange::Commit() {
  // From here on the listener belongs to the published server, and the destructor must not close
  // it.
  committed_ = true;
  std::shared_ptr<AdminServer> old;
  {
    AdminServers& servers = adminServers();
    std::lock_guard lock(servers.mu);
    // Only the exchange happens under the lock; logging, spawning and stopping follow after its
    // release.
    old = std::exchange(servers.local, server_);
  }
  log::Logger logger = adminLogger();
  if (!server_) {
    logger.Warn("admin endpoint disabled");
  } else if (fresh_) {
    ProcessRuntime().Spawn(serveAdmin(server_, logger));
    logEndpoint(logger, "admin endpoint started", *server_, *handler_);
  } else {
    server_->handler->Switch(handler_);
    logEndpoint(logger, "admin endpoint updated", *server_, *handler_);
  }
  // When the server was reused, old and server_ are the same and it must keep running.
  if (old && old != server_) stopAdminServerInBackground(std::move(old), "stopping current admin endpoint");
}

// If preparing fails, the registry and the running server stay as they were.
Error replaceLocalAdminServer(Config& cfg, Context& ctx) {
  Result<std::unique_ptr<LocalAdminChange>> change = prepareLocalAdminServer(cfg, ctx);
  if (!change) return change.error();
  (*change)->Commit();
  return {};
}

// Gives open requests up to 10 seconds to finish.
Task<Error> stopAdminServer(std::shared_ptr<AdminServer> s) {
  if (!s) co_return Error("no admin server");
  auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Background(), std::chrono::seconds(kStopGraceSeconds));
  Error err = co_await s->server->Shutdown(ctx);
  cancel();
  // The server closes the listeners it serves; this one may never have been
  // served when the stop came first.
  if (s->listener) (void)s->listener->Close();
  if (err) {
    // Replaces the bare deadline error, so the full text reads "shutting down admin server:
    // stopping admin server: 10s timeout".
    if (lib::Is(err, lib::ErrDeadlineExceeded())) err = Errorf("stopping admin server: %ds timeout", kStopGraceSeconds);
    co_return Errorf("shutting down admin server: %w", err);
  }
  adminLogger().Info("stopped previous server", log::String("address", s->address));
  co_return Error();
}

// Returns at once; a failed stop is only logged.
void stopAdminServerInBackground(std::shared_ptr<AdminServer> s, std::string message) {
  ProcessRuntime().Spawn(stopInBackground(std::move(s), std::move(message)));
}

}  // namespace ferni
