/*
 * Works out where the admin endpoint listens and which origins it accepts, builds its request
 * handler, and turns route errors into JSON replies. newAdminHandler sets the handler's checks and
 * registers the built-in, debug and module routes, each wrapped so that a request runs through
 * serveRoute. serveRoute counts the request and passes an error to handleError, which either
 * writes the reply or, for an internal redirect, calls checkAndRoute again. Redirects therefore
 * nest, and their count travels in the request context.
 */
#include "ferni/admin.h"

#include <algorithm>
#include <cstdlib>

#include "ferni/admin_config_api.h"
#include "ferni/admin_debug.h"
#include "ferni/admin_delegator.h"
#include "ferni/core_metrics.h"
#include "ferni/internal_metrics.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/status.h"
#include "lib/json/encode.h"
#include "lib/log/field.h"

namespace ferni {

using lib::Errorf;
namespace http = lib::http;
namespace log = lib::log;
using lib::async::Task;

namespace {

// The label every route of the endpoint is counted under.
constexpr std::string_view kRouteLabel = "admin";

// How often one request was sent through the checks again.
constexpr lib::async::Key<int> kInternalRedirects{"admin.internal_redirects"};
// The first pass plus eight repeats: a route that always redirects runs nine times before the
// client gets an error.
constexpr int kMaxInternalRedirects = 8;

}  // namespace

const Error& ErrInternalRedirect() {
  static const Error kError{"internal redirect; re-authorization required"};
  return kError;
}

std::string defaultAdminListenFor(const char* env_value) {
  if (env_value) return env_value;
  return "localhost:2019";
}

const std::string& DefaultAdminListen() {
  static const std::string kListen = defaultAdminListenFor(std::getenv("FERNI_ADMIN"));
  return kListen;
}

namespace {

// HTTP needs a stream: datagram and raw IP sockets cannot carry it.
bool isStreamNetwork(std::string_view network) {
  // The prefixes also cover variants such as udp4 and ip6, while the datagram forms of unix and fd
  // are matched whole, so plain unix and fd pass.
  return !network.starts_with("udp") && !network.starts_with("ip") && network != "unixgram" && network != "fdgram";
}

// An address of the Internet networks names its port: without one the system
// would pick a port nobody knows, and no request could pass the Host check.
bool namesPort(std::string_view text, const NetworkAddress& addr) {
  // Looks at the text, not at the parsed ports: the parse is given 0 as its default port, so
  // afterwards a missing port could not be told from a written 0.
  if (addr.IsUnixNetwork() || addr.IsFdNetwork()) return true;
  Result<SplitAddress> split = SplitNetworkAddress(text);
  return split && !split->port.empty();
}

}  // namespace

Result<NetworkAddress> parseAdminListenAddr(std::string_view listen, std::string_view default_addr) {
  Replacer repl;
  Result<std::string> replaced = repl.ReplaceOrErr(listen, true, true);
  if (!replaced) return Errorf("replacing listen address: %v", replaced.error());
  // Only the listen text has its placeholders replaced; the default is used as it stands. The view
  // may point into replaced, which has to stay alive until the last use of text.
  std::string_view text = replaced->empty() ? default_addr : std::string_view(*replaced);
  Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(text, "tcp", 0);
  if (!addr) return Errorf("parsing listener address: %v", addr.error());
  if (!namesPort(text, *addr)) return Errorf("parsing listener address: address %s: missing port in address", text);
  // A port range such as 2019 to 2021 parses, but it names three addresses and is refused here.
  if (addr->StartPort != addr->EndPort)
    return Errorf("must be exactly one listener address; cannot listen on: %s", addr->String());
  if (!isStreamNetwork(addr->Network))
    return Errorf("admin endpoint needs a stream network; cannot listen on: %s", addr->String());
  return addr;
}

std::vector<http::URL> allowedOrigins(const AdminConfig& admin, const NetworkAddress& addr) {
  std::vector<std::string> origins;
  if (admin.origins) origins = *admin.origins;
  // Origins are derived only when none are configured. A configured list that is empty stays
  // empty, and then no Host or Origin value matches. Unix and fd addresses have no host and port
  // to derive one from.
  if (!admin.origins && !addr.IsUnixNetwork() && !addr.IsFdNetwork()) {
    if (addr.isLoopback()) {
      const std::string port = addr.port();
      origins.push_back("localhost:" + port);
      origins.push_back("[::1]:" + port);
      origins.push_back("127.0.0.1:" + port);
    } else {
      origins.push_back(addr.JoinHostPort(0));
    }
  }
  // A set: a configured origin listed twice is allowed once.
  std::sort(origins.begin(), origins.end());
  // unique drops only neighbouring equals, hence the sort before it.
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());

  std::vector<http::URL> out;
  out.reserve(origins.size());
  for (const std::string& origin : origins) {
    // An entry without a scheme goes into host whole, and its empty scheme later makes
    // originAllowed accept any scheme for that host.
    if (!lib::Contains(origin, "://")) {
      http::URL u;
      u.host = origin;
      out.push_back(std::move(u));
      continue;
    }
    Result<http::URL> u = http::ParseURL(origin);
    // An entry that does not parse is left out and the others still count.
    if (!u) continue;
    u->path.clear();
    u->raw_path.clear();
    u->raw_query.clear();
    u->fragment.clear();
    u->raw_fragment.clear();
    out.push_back(std::move(*u));
  }
  return out;
}

Error LoggableURLArray::MarshalLogArray(log::ArrayEncoder& enc) const {
  if (!urls) return {};
  for (const http::URL& u : *urls) enc.AppendString(u.String());
  return {};
}

std::string encodeAPIError(const APIError& err) {
  std::string out = "{\"error\":";
  lib::json::AppendString(out, err.message);
  if (!err.warnings.empty()) {
    std::string warnings;
    // Compact returns an error, so the negation means it succeeded. Warnings that are not valid
    // JSON are dropped to keep the reply parseable, and compacting first lets a spaced empty array
    // compare equal to [].
    if (!lib::json::Compact(warnings, err.warnings.view()) && warnings != "[]" && warnings != "null") {
      out += ",\"warnings\":";
      out += warnings;
    }
  }
  out += '}';
  return out;
}

Task<Error> writeAPIError(http::ResponseWriter& w, const APIError& err) {
  const int status = err.http_status == 0 ? http::kStatusInternalServerError : err.http_status;
  std::string body = encodeAPIError(err);
  body += '\n';
  // Headers have to be set before WriteHeader sends them. If sending the status fails, the body is
  // not attempted.
  w.Header().Set("Content-Type", "application/json");
  if (Error e = co_await w.WriteHeader(status)) co_return e;
  co_return co_await w.WriteString(body);
}

Task<void> AdminServerHandler::handleError(http::ResponseWriter& w, http::Request& r, Error err) {
  if (!err) co_return;
  if (err.sameAs(ErrInternalRedirect())) {
    // A route that keeps redirecting must not keep the request forever.
    const int* redirects = r.Context().Value(kInternalRedirects);
    const int count = redirects ? *redirects : 0;
    if (count < kMaxInternalRedirects) {
      // The new value hides the older one for the nested pass. Counts 0 to 7 are served again; at
      // 8 the redirect becomes an ordinary error and falls through to the 500 reply below.
      r.SetContext(lib::async::WithValue(r.Context(), kInternalRedirects, count + 1));
      co_await checkAndRoute(w, r);
      co_return;
    }
    err = Errorf("stopped after %d internal redirects", count);
  }
  APIError api;
  if (const APIError* found = lib::As<APIError>(err)) {
    // Copied because the missing parts are filled in below: status 0 becomes 500, and an empty
    // message takes the text of the cause.
    api = *found;
  } else {
    api.http_status = http::kStatusInternalServerError;
    api.err = err;
  }
  if (api.http_status == 0) api.http_status = http::kStatusInternalServerError;
  if (api.message.empty() && api.err) api.message = api.err.message();

  log::Logger logger = log::Log().Named("admin.api");
  // Logged before the reply is written, so the error is on record even when the client has gone.
  logger.Error("request error", log::Err(err), log::Int("status_code", api.http_status));
  if (Error write_err = co_await writeAPIError(w, api))
    logger.Error("failed to encode error response", log::Err(write_err));
}

void AdminServerHandler::registerRoute(std::string pattern, std::shared_ptr<AdminHandler> handler) {
  // The route table keeps the closure, so its members stay where the running
  // requests refer to them.
  auto route = std::make_shared<HandlerFunc>(
      [this, pattern, handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        return serveRoute(pattern, *handler, w, r);
      });
  mux_.Handle(std::move(pattern), std::move(route));
}

Task<Error> AdminServerHandler::serveRoute(const std::string& pattern, AdminHandler& handler, http::ResponseWriter& w,
                                           http::Request& r) {
  // Counted by the final status, the error reply's included.
  Delegator d(w);
  if (Error err = co_await handler.ServeHTTP(d, r)) {
    // An internal redirect arrives as an error too, so it raises this counter for the route that
    // returned it.
    coreMetrics().admin_request_errors->WithLabelValues(kRouteLabel, pattern, SanitizeMethod(r.method)).Inc();
    co_await handleError(d, r, std::move(err));
  }
  // Read after handleError, when the status is known. The label is the registered pattern, not the
  // request path, so clients cannot create new label values through it.
  coreMetrics()
      .admin_requests->WithLabelValues(kRouteLabel, pattern, SanitizeCode(d.status()), SanitizeMethod(r.method))
      .Inc();
  co_return Error{};
}

Result<std::shared_ptr<AdminServerHandler>> newAdminHandler(const AdminConfig& admin, const NetworkAddress& addr,
                                                            bool remote, Context& ctx) {
  // The constructor is private to this friend, which rules out make_shared.
  auto h = std::shared_ptr<AdminServerHandler>(new AdminServerHandler());
  if (remote) {
    if (!admin.remote) return Error("remote admin endpoint without remote settings");
    // Points into admin, which therefore has to outlive the handler.
    h->remote_control_ = &*admin.remote;
    h->ctx_ = ctx;
  } else {
    // A wildcard, Unix or fd address gives no single host name that a request's Host could be held
    // against.
    h->enforce_host_ = !addr.isWildcardInterface() && !addr.IsUnixNetwork() && !addr.IsFdNetwork();
    h->allowed_origins_ = allowedOrigins(admin, addr);
    h->enforce_origin_ = admin.enforce_origin;
  }

  h->registerRoute("/config/", std::make_shared<AdminHandlerFunc>(handleConfig));
  h->registerRoute("/id/", std::make_shared<AdminHandlerFunc>(handleConfigID));
  h->registerRoute("/stop", std::make_shared<AdminHandlerFunc>(handleStop));
  for (AdminRoute& route : debugRoutes()) h->registerRoute(std::move(route.Pattern), std::move(route.Handler));

  for (const ModuleInfo& info : GetModules("admin.api")) {
    std::shared_ptr<Module> mod = info.New();
    auto* router = dynamic_cast<AdminRouter*>(mod.get());
    // A module of the wrong type in this namespace is a programming error and panics, while a
    // failed Provision is returned to the caller.
    if (!router) Panic(lib::Sprintf("module %s is not an admin router", info.ID.str()));
    if (auto* prov = dynamic_cast<Provisioner*>(mod.get())) {
      if (Error err = prov->Provision(ctx)) return Errorf("provisioning admin router module %s: %v", info.ID.str(), err);
    }
    // Routes is asked for after Provision, so a module can build its routes from what it set up
    // there.
    for (AdminRoute& route : router->Routes()) h->registerRoute(std::move(route.Pattern), std::move(route.Handler));
    h->routers_.push_back(std::move(mod));
  }
  return h;
}

}  // namespace ferni
