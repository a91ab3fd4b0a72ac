// The admin servers: the local endpoint, rebuilt on every load of a
// configuration, and the remote one beside it. Both references live here,
// guarded by one lock; the servers outlive configurations and are stopped
// gracefully in the background when replaced, and by the exit sequence.
#pragma once

#include <memory>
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

// A running admin server.
struct AdminServer {
  std::string address;  // the listen address's text form
  std::shared_ptr<lib::http::Server> server;
  // What the server accepts from (a share of a pooled socket); closed when
  // the server stops.
  std::shared_ptr<lib::net::Listener> listener;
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

// Builds and starts the local admin server of cfg (giving cfg the default
// admin settings when it has none) and stops the previous one in the
// background once the new one runs, or when cfg disables the endpoint. On
// failure the previous server keeps running.
Error replaceLocalAdminServer(Config& cfg, Context& ctx);

// Stops s gracefully within 10 seconds: "no admin server" for null.
lib::async::Task<Error> stopAdminServer(std::shared_ptr<AdminServer> s);

// Runs stopAdminServer in a background task, logging a failure at error
// level with `message` on the logger "admin".
void stopAdminServerInBackground(std::shared_ptr<AdminServer> s, std::string message);

}  // namespace ferni
