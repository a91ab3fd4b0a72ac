// The admin endpoint: a small HTTP API through which operators read, edit and
// reload the running configuration and stop the process. This header holds
// what route writers need (the route and router interfaces, the internal
// redirect) and the request handler that every admin server runs: request
// log, checks (remote access control, WebSocket, fetch mode, Origin, Host,
// CORS), routing, and the JSON error reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/admin_config.h"
#include "ferni/admin_mux.h"
#include "ferni/config_access.h"
#include "ferni/context.h"
#include "ferni/handler.h"
#include "ferni/network_address.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/http/url.h"
#include "lib/log/marshal.h"

namespace ferni {

// "internal redirect; re-authorization required". A route handler returns
// exactly this value after rewriting the request's path, so that the
// request passes the checks and the routing again.
const Error& ErrInternalRedirect();

// The handler of an admin route. A returned error becomes the JSON error
// reply (an APIError keeps its status; anything else answers 500). Handlers
// run on an event loop: blocking work (a configuration change) goes through
// lib::async::RunBlocking.
using AdminHandler = Handler;
using AdminHandlerFunc = HandlerFunc;

// One admin route. Patterns ending in "/" cover the subtree below them; the
// others match one path exactly.
struct AdminRoute {
  std::string Pattern;
  std::shared_ptr<AdminHandler> Handler;
};

// The interface of modules in the "admin.api" namespace. The instance lives
// as long as the admin server that serves its routes.
class AdminRouter {
 public:
  virtual ~AdminRouter() = default;
  virtual std::vector<AdminRoute> Routes() = 0;
};

// Access control of the remote endpoint: none (allowed) or an APIError (401,
// 403). Lives with the remote endpoint's code.
Error enforceAccessControls(const RemoteAdmin& remote, lib::http::Request& r);

// The admin address used when the configuration names none: "localhost:2019",
// or the value of FERNI_ADMIN (even empty) when that variable is set. Read
// once, on first use.
const std::string& DefaultAdminListen();
// The remote admin endpoint's address when its configuration names none.
inline constexpr std::string_view kDefaultRemoteAdminListen = ":2021";
// What DefaultAdminListen gives for a FERNI_ADMIN value (nullptr: unset).
std::string defaultAdminListenFor(const char* env_value);

// The listen text with its placeholders replaced (the default address when
// it comes out empty), parsed with network "tcp": a stream network and, for
// the Internet networks, exactly one port, written out.
Result<NetworkAddress> parseAdminListenAddr(std::string_view listen, std::string_view default_addr);

// The origins allowed to use the local endpoint at addr: the configured ones,
// or (when none are configured) the ones the address implies. Order
// unspecified.
std::vector<lib::http::URL> allowedOrigins(const AdminConfig& admin, const NetworkAddress& addr);

// A list of URLs in a log entry: an array of their text forms.
struct LoggableURLArray final : lib::log::ArrayMarshaler {
  const std::vector<lib::http::URL>* urls = nullptr;
  explicit LoggableURLArray(const std::vector<lib::http::URL>& u) : urls(&u) {}
  Error MarshalLogArray(lib::log::ArrayEncoder& enc) const override;
};

// Writes the JSON error reply of an APIError: Content-Type
// application/json, the status (0 means 500), {"error": ...} with the
// warnings when there are any, and a newline.
lib::async::Task<Error> writeAPIError(lib::http::ResponseWriter& w, const APIError& err);
// The reply body for err (without the newline).
std::string encodeAPIError(const APIError& err);

// The request handler of one admin server, built once and read-only after.
class AdminServerHandler final : public lib::http::Handler {
 public:
  // Logs the request, then checkAndRoute.
  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override;
  // Runs the checks, then the route table.
  lib::async::Task<void> checkAndRoute(lib::http::ResponseWriter& w, lib::http::Request& r);
  // Writes the reply for err, or serves the request again after an internal
  // redirect; nothing for no error.
  lib::async::Task<void> handleError(lib::http::ResponseWriter& w, lib::http::Request& r, Error err);

  // The checks, each an APIError on failure.
  Error checkHost(const lib::http::Request& r) const;
  // The origin's text form on success.
  Result<std::string> checkOrigin(const lib::http::Request& r) const;
  bool originAllowed(const lib::http::URL& origin) const;

  bool enforceOrigin() const { return enforce_origin_; }
  bool enforceHost() const { return enforce_host_; }
  const std::vector<lib::http::URL>& allowedOriginURLs() const { return allowed_origins_; }
  const AdminMux& mux() const { return mux_; }

 private:
  friend Result<std::shared_ptr<AdminServerHandler>> newAdminHandler(const AdminConfig& admin,
                                                                     const NetworkAddress& addr, bool remote,
                                                                     Context& ctx);
  AdminServerHandler() = default;
  // Routes count their requests and errors under the pattern, and answer
  // their own errors.
  void registerRoute(std::string pattern, std::shared_ptr<AdminHandler> handler);
  lib::async::Task<Error> serveRoute(const std::string& pattern, AdminHandler& handler, lib::http::ResponseWriter& w,
                                    lib::http::Request& r);

  AdminMux mux_;
  bool enforce_origin_ = false;
  bool enforce_host_ = false;
  std::vector<lib::http::URL> allowed_origins_;
  // Remote endpoint only: the configuration's settings, kept alive with the
  // configuration by ctx_.
  const RemoteAdmin* remote_control_ = nullptr;
  Context ctx_;
  // The admin router modules whose routes this handler serves.
  std::vector<std::shared_ptr<Module>> routers_;
};

// Builds the handler of the local endpoint (remote false) or of the remote
// one (remote true: access control by admin.remote, no Host or Origin
// enforcement, no allowed origins). Instantiates and provisions every
// "admin.api" module with ctx.
Result<std::shared_ptr<AdminServerHandler>> newAdminHandler(const AdminConfig& admin, const NetworkAddress& addr,
                                                            bool remote, Context& ctx);

}  // namespace ferni
