/*
 * Carries one proxied request to a FastCGI application and brings back its response. Provision
 * must run first: it fills in defaults, compiles the root template and readies the dialer that
 * each RoundTrip then uses. RoundTrip builds the environment, picks an address, opens a
 * connection, hands that to a client made for this request and awaits the exchange chosen by
 * method. The environment is moved to shared ownership when a log needs it.
 */
#include "modules/fernihttp/reverseproxy/fastcgi/fastcgi.h"

#include "ferni/build_info.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/net/listener.h"
#include "lib/net/unix_connect.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/fastcgi/client.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/server.h"
#include "modules/fernihttp/server_logs.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

FERNI_REGISTER_MODULE(Transport);

namespace {

// A missing server or one without log settings gives false, so credentials stay hidden by default.
bool shouldLogCredentials(const lib::http::Request& r) {
  const auto* srv = dynamic_cast<const Server*>(GetServer(r));
  return srv && srv->logs && srv->logs->should_log_credentials;
}

}  // namespace

ModuleInfo Transport::FerniModule() const {
  return MakeModuleInfo<Transport>("http.reverse_proxy.transport.fastcgi");
}

// Defaults come before their use: root is filled in before it is compiled, and dial_timeout before
// it is copied into dialer_.
lib::Error Transport::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (root.empty()) root = "{http.vars.root}";
  root_template_ = fileserver::matchTemplate(root);
  server_software_ = "Ferni/" + Version().simple;
  auto names = std::make_shared<envNames>();
  for (const auto& [name, _] : env) names->insert(name);
  configured_names_ = std::move(names);
  if (dial_timeout.Nanoseconds() == 0) dial_timeout = lib::kSecond * 3;
  dialer_.timeout = dial_timeout;
  // Suffixes are lower-cased in place, as splitPos expects: ".PHP" becomes ".php". A byte of 0x80
  // or above fails provisioning.
  for (std::string& s : split_path) {
    for (char& c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return lib::Error("split path contains non-ASCII characters");
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return {};
}

lib::async::Task<lib::Result<lib::http::ResponsePtr>> Transport::RoundTrip(lib::http::Request& req) {
  // A NUL byte in the path is answered with 400 before any environment is built or connection
  // opened.
  if (req.url.path.find('\0') != std::string::npos) {
    co_return fernihttp::Error(400, lib::Error("invalid request path"));
  }
  lib::Result<envVars> built = buildEnv(req);
  if (!built) co_return lib::Errorf("building environment: %w", built.error());

  // The dial info outlives the round trip: the proxy keeps it while it waits.
  std::string_view network = "tcp", address = req.url.host;
  // Dial info in the request context overrides the URL's host; without it the address is dialed
  // over TCP.
  if (const DialInfo* const* di = req.Context().Value(kDialInfoCtxKey); di != nullptr && *di != nullptr) {
    network = (*di)->Network;
    address = (*di)->Address;
  }

  const bool debug = logger_.Enabled(lib::log::Level::kDebug);
  const bool credentials = (debug || capture_stderr) && shouldLogCredentials(req);
  // Only a log holds the environment beyond the round trip.
  std::shared_ptr<envVars> shared;
  std::shared_ptr<const loggableEnv> loggable;
  if (debug || capture_stderr) {
    shared = std::make_shared<envVars>(std::move(*built));
    loggable = std::make_shared<const loggableEnv>(shared, configured_names_, credentials);
  }
  // After the move above, *built no longer holds the variables, so everything below must go
  // through env.
  envVars& env = shared ? *shared : *built;
  if (debug) {
    logger_.Debug("roundtrip", lib::log::String("dial", address), lib::log::Object("env", loggable),
                  LoggableHTTPRequest(req, credentials));
  }

  lib::Result<lib::net::ConnPtr> conn = lib::net::ConnPtr();
  // A unix socket is first tried directly on the io_context. If there is none, or the attempt
  // yields null, conn stays null and the general dial below takes over.
  if (network == "unix") {
    if (boost::asio::io_context* io = lib::net::IoContextOf(co_await boost::asio::this_coro::executor)) {
      *conn = lib::net::ConnectUnixNow(*io, address);
    }
  }
  if (*conn == nullptr) {
    conn = co_await lib::http::DialStream(req.Context(), std::string(network), std::string(address), dialer_);
    if (!conn) co_return NewDialError(lib::Errorf("dialing backend: %w", conn.error()));
  }

  // Standard error is reported with the request and its environment.
  lib::log::Logger logger =
      capture_stderr ? logger_.With(LoggableHTTPRequest(req, credentials), lib::log::Object("env", loggable)) : logger_;
  // The client takes the connection over, so the failure paths from here on close it through
  // c->conn().
  auto c = std::make_shared<client>(std::move(*conn), 1, capture_stderr, std::move(logger));
  if (lib::Error err = c->SetReadTimeout(read_timeout)) {
    c->conn().Close();
    co_return lib::Errorf("setting read timeout: %v", err);
  }
  if (lib::Error err = c->SetWriteTimeout(write_timeout)) {
    c->conn().Close();
    co_return lib::Errorf("setting write timeout: %v", err);
  }

  // A zero length may just mean it was not filled in, so the header is consulted: "12" gives 12,
  // while unparsable text leaves 0. A nonzero length is passed on unchanged.
  int64_t length = req.content_length;
  if (length == 0) {
    // Most requests have no such field: spare them a parse error.
    if (const std::string_view text = req.header.Get("Content-Length"); !text.empty()) {
      const lib::Result<int64_t> cl = lib::ParseInt(text, 10, 64);
      length = cl ? *cl : 0;
    }
  }
  // This pointer is borrowed: req keeps the body and must outlive the exchange.
  lib::http::Reader* body = req.body.get();
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> exchange =
      req.method == "HEAD"      ? c->Head(env)
      : req.method == "GET"     ? c->Get(env, body, length)
      : req.method == "OPTIONS" ? c->Options(env)
                                : c->Post(env, req.method, req.header.Get("Content-Type"), body, length);
  lib::Result<lib::http::ResponsePtr> res = co_await std::move(exchange);
  // Only a failed exchange closes the connection here; after a success it is left open.
  if (!res) c->conn().Close();
  co_return res;
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
