// The admin servers: the local endpoint, which every load of a configuration
// gives a new handler (and a new server when its address changes), and the
// remote one beside it. Both references live here, guarded by one lock; the
// servers outlive configurations and are stopped gracefully in the
// background when replaced, and by the exit sequence.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/network_address.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/server.h"
#include "lib/log/logger.h"
#include "lib/net/listener.h"

namespace ferni {

class AdminServerHandler;

// Passes each request to the handler installed last. A load that keeps the
// admin address installs its handler into the running server, so reloads
// never cut the connections it carries; a request keeps the handler it
// started with.
class SwitchingHandler final : public lib::http::Handler {
 public:
  explicit SwitchingHandler(std::shared_ptr<lib::http::Handler> h) : current_(std::move(h)) {}
  void Switch(std::shared_ptr<lib::http::Handler> h);
  std::shared_ptr<lib::http::Handler> Current() const;
  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<lib::http::Handler> current_;
};

// A running admin server.
struct AdminServer {
  NetworkAddress addr;  // what it listens on
  std::string address;  // the listen address's text form
  std::shared_ptr<SwitchingHandler> handler;
  std::shared_ptr<lib::http::Server> server;
  // What the server accepts from (a share of a pooled socket); closed when
  // the server stops.
  std::shared_ptr<lib::net::Listener> listener;
  // Set when serving ended, whatever the reason: the next load replaces the
  // server instead of handing it a new handler.
  std::atomic<bool> serving_ended{false};
};

// The settings every admin server runs with: a whole request within 10 s,
// its head within 5 s, 60 s for an idle connection, at most 65536 header
// bytes, no write timeout.
lib::http::ServerOptions adminServerOptions(std::shared_ptr<lib::http::Handler> handler, lib::log::Logger logger);

// A stream listener on addr from the shared listener pool, wrapped in an
// AdminServer serving handler with the admin settings (not yet serving).
lib::Result<std::shared_ptr<AdminServer>> newAdminServer(const NetworkAddress& addr, lib::async::Ctx ctx,
                                                         std::shared_ptr<lib::http::Handler> handler,
                                                         lib::log::Logger server_logger);

// The current servers (null when none), read under the server lock.
std::shared_ptr<AdminServer> currentLocalAdminServer();
std::shared_ptr<AdminServer> currentRemoteAdminServer();
// Stores s as the remote server under the server lock; gives the one it
// replaces.
std::shared_ptr<AdminServer> exchangeRemoteAdminServer(std::shared_ptr<AdminServer> s);

// The local admin endpoint that a configuration being loaded will have,
// made ready without touching the running one: a load that fails later
// drops it and the running endpoint stays exactly as it was.
class LocalAdminChange {
 public:
  LocalAdminChange() = default;
  LocalAdminChange(const LocalAdminChange&) = delete;
  LocalAdminChange& operator=(const LocalAdminChange&) = delete;
  // A new server that was never committed gives its socket share back.
  ~LocalAdminChange();

  // Makes the prepared endpoint the running one: the handler goes into the
  // running server when the address stays, otherwise the new server starts
  // serving and the previous one is stopped in the background (as it is
  // when the endpoint is disabled). Once only, after the load succeeded.
  void Commit();

 private:
  friend Result<std::unique_ptr<LocalAdminChange>> prepareLocalAdminServer(Config& cfg, Context& ctx);
  std::shared_ptr<AdminServer> server_;  // null: the endpoint is disabled
  bool fresh_ = false;                   // server_ is a new server, not the running one
  std::shared_ptr<AdminServerHandler> handler_;
  bool committed_ = false;
};

// Prepares the local admin endpoint of cfg (giving cfg the default admin
// settings when it has none): its handler, and a new server (listening, not
// yet serving) when the address differs from the running server's.
Result<std::unique_ptr<LocalAdminChange>> prepareLocalAdminServer(Config& cfg, Context& ctx);

// What preparing would refuse, without building or binding anything: the
// listen address must parse, name one port and a stream network.
Error checkLocalAdminSettings(const Config& cfg);

// Prepares and commits at once.
Error replaceLocalAdminServer(Config& cfg, Context& ctx);

// Stops s gracefully within 10 seconds: "no admin server" for null.
lib::async::Task<Error> stopAdminServer(std::shared_ptr<AdminServer> s);

// Runs stopAdminServer in a background task, logging a failure at error
// level with `message` on the logger "admin".
void stopAdminServerInBackground(std::shared_ptr<AdminServer> s, std::string message);

}  // namespace ferni
