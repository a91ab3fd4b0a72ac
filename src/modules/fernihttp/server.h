// One server of the HTTP app: its settings, its compiled route chains and
// the request road every request it serves goes through.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "ferni/network_address.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/http/handler.h"
#include "lib/http/server.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/header_filter.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/request_server.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/server_logs.h"
#include "modules/fernitls/connpolicy.h"

namespace ferni {
class ListenerWrapper;
}

namespace ferni::fernihttp {

class App;
class RequestState;
struct ServeScope;

struct HTTPErrorConfig {
  RouteList routes;

  // A copy of r that error routes run with: the chain error in its state
  // and the "http.error*" placeholders set.
  static lib::http::Request WithError(const lib::http::Request& r, const lib::Error& err);
};
FERNI_JSON_FIELDS(HTTPErrorConfig, (routes, "routes", omitempty));

class Server final : public lib::http::Handler, public lib::http::SteppedHandler, public RequestServer {
 public:
  std::vector<std::string> listen;
  std::vector<lib::json::RawJSON> listener_wrappers_raw;
  std::vector<lib::json::RawJSON> packet_conn_wrappers_raw;
  lib::Duration read_timeout;
  lib::Duration read_header_timeout;
  lib::Duration read_idle_timeout;
  int64_t read_min_rate = 0;
  lib::Duration write_timeout;
  lib::Duration write_idle_timeout;
  int64_t write_min_rate = 0;
  int64_t max_write_chunk = 0;
  lib::Duration idle_timeout;
  lib::Duration keepalive_interval;
  lib::Duration keepalive_idle;
  int64_t keepalive_count = 0;
  int64_t max_header_bytes = 0;
  bool enable_full_duplex = false;
  std::vector<std::string> expected_underscore_headers;
  std::vector<std::string> expected_dot_headers;
  RouteList routes;
  std::optional<HTTPErrorConfig> errors;
  std::map<std::string, Route> named_routes;
  fernitls::ConnectionPolicies tls_connection_policies;
  lib::json::RawJSON automatic_https;
  std::optional<bool> strict_sni_host;
  lib::json::RawJSON trusted_proxies_raw;
  std::optional<std::vector<std::string>> client_ip_headers;
  int64_t trusted_proxies_strict = 0;
  bool trusted_proxies_unix = false;
  std::optional<ServerLogConfig> logs;
  std::vector<std::string> protocols;
  std::optional<std::vector<std::optional<std::vector<std::string>>>> listen_protocols;
  std::optional<bool> allow_0rtt;
  std::shared_ptr<Metrics> metrics;

  Server();
  ~Server() override;

  // The platform server's entry: the request road.
  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override;
  // The road in steps: the routes are the main part.
  lib::http::SteppedHandler* Stepped() override { return this; }
  lib::async::Task<lib::Error> Begin(lib::http::ResponseWriter& w, lib::http::Request& r) override;
  std::optional<lib::async::Task<void>> Finish(lib::http::Request& r, lib::Error err) override;
  void Abandon(lib::http::Request& r) noexcept override;

  const std::string& name() const override { return name_; }
  const lib::log::Logger& logger() const { return logger_; }
  const lib::log::Logger& accessLogger() const { return access_logger_; }
  const lib::log::Logger& errorLogger() const { return error_logger_; }
  // Named routes, provisioned (not compiled).
  const Route* namedRoute(std::string_view name) const override;
  // Whether the protocol ("h1", "h2", "h2c", "h3") is on for the server.
  bool protocol(std::string_view proto) const;
  // One listener's protocols resolved against the server's: an empty
  // entry stands for the server's protocols the list does not name.
  std::vector<std::string> listenerProtocolsWithDefaults(const std::vector<std::string>& list) const;

  // Whether the request's client is a trusted proxy, and the client address.
  std::pair<bool, std::string> determineTrustedProxy(lib::http::Request& r) override;
  // Whether a request is access-logged.
  bool shouldLogRequest(const lib::http::Request& r) const;
  // The trace entry before handler module m runs (only with trace logs).
  void logTrace(const Module& m, const lib::http::Request& r) const override;

  // For automatic HTTPS.
  bool listenersUseAnyPortOtherThan(unsigned port) const;
  // Gives a server that should speak TLS (it listens beyond the HTTP port
  // and serves host names, or listens on the HTTPS port alone) a TLS
  // connection policy when it has none (auto_https.cc).
  lib::Error enableAutomaticTLS(const App& app, const Replacer& repl);
  bool hasListenerAddress(std::string_view address) const;

  // When a delayed shutdown was scheduled, its time.
  std::optional<lib::Time> shutdownAt() const override;
  void setShutdownAt(lib::Time t);

  // Hooks, run in registration order (set up before the server starts).
  void RegisterConnState(std::function<void(lib::net::Conn&, lib::http::ConnState)> fn);
  void RegisterConnContext(std::function<lib::async::Ctx(lib::async::Ctx, lib::net::Conn&)> fn);
  void RegisterOnShutdown(std::function<void()> fn);
  void RegisterOnStop(std::function<lib::Error(lib::async::Ctx)> fn);

  // Provisioning and the life of the listeners (app.cc, server_start.cc).
  lib::Error provision(App& app, const std::string& name, Context& app_ctx, Replacer& repl);
  lib::Error start(App& app, std::shared_ptr<Server> self);
  // Stops taking connections and lets the current ones finish while ctx
  // lasts; timeout_cause is what a deadline that ends them is logged as.
  lib::async::Task<lib::Error> stop(lib::async::Ctx ctx, lib::Error timeout_cause);

 private:
  friend class App;
  friend struct ServerStarter;

  lib::async::Task<lib::Error> serveHTTP(lib::http::ResponseWriter& w, lib::http::Request& r);
  static lib::async::Task<lib::Error> failed(lib::Error err);
  lib::async::Task<void> handleChainError(lib::http::ResponseWriter& w, lib::http::Request& r, RequestState& st,
                                          lib::Error err, lib::Duration duration);
  // Finish's part that awaits: the error's answer, a flush before the log.
  lib::async::Task<void> finishSlowly(ServeScope& s, lib::http::Request& r, lib::Error err, lib::Duration duration);
  // The access log's entry for the request, when it is logged.
  void logServed(ServeScope& s, lib::http::Request& r, lib::Duration duration, lib::Error write_error);
  lib::Error provisionListenerWrappers(Context& ctx);
  lib::Error provisionTLS();
  // Starts HTTP/3 on one port of na (its UDP form).
  lib::Error serveHTTP3(const NetworkAddress& na, unsigned offset,
                        std::shared_ptr<const lib::tls::ServerConfig> tls_config);
  // The Alt-Svc value advertising the server's HTTP/3 ports ("" without).
  std::string_view http3AltSvc() const;
  std::shared_ptr<lib::net::Listener> wrapProtocolListener(std::shared_ptr<lib::net::Listener> l, bool use_tls,
                                                           bool h1, bool h2, const lib::log::Logger& logger);

  std::string name_;
  std::shared_ptr<ferni::Handler> primary_chain_;
  std::shared_ptr<ferni::Handler> error_chain_;
  std::vector<std::shared_ptr<Module>> wrapper_modules_;
  std::vector<ListenerWrapper*> listener_wrappers_;  // null marks the TLS position
  std::shared_ptr<IPRangeSource> trusted_proxies_;
  std::shared_ptr<Module> trusted_proxies_module_;
  std::vector<NetworkAddress> addresses_;
  HeaderAliasFilter header_aliases_;
  Context ctx_;
  lib::log::Logger logger_;
  lib::log::Logger access_logger_;
  lib::log::Logger error_logger_;
  lib::log::Logger trace_logger_;
  bool has_access_logs_ = false;
  bool has_trace_logs_ = false;
  std::atomic<int64_t> shutdown_at_unix_nanos_{0};

  struct Running;
  std::unique_ptr<Running> running_;

  std::vector<std::function<void(lib::net::Conn&, lib::http::ConnState)>> conn_state_hooks_;
  std::vector<std::function<lib::async::Ctx(lib::async::Ctx, lib::net::Conn&)>> conn_context_hooks_;
  std::vector<std::function<void()>> on_shutdown_hooks_;
  std::vector<std::function<lib::Error(lib::async::Ctx)>> on_stop_hooks_;
};

// The context key under which a server's modules find their server.
extern const lib::async::Key<Server*> kServerCtxKey;
FERNI_JSON_FIELDS(Server, (listen, "listen", omitempty),
                  (listener_wrappers_raw, "listener_wrappers", omitempty, module("ferni.listeners", "wrapper")),
                  (packet_conn_wrappers_raw, "packet_conn_wrappers", omitempty,
                   module("ferni.packetconns", "wrapper")),
                  (read_timeout, "read_timeout", omitempty), (read_header_timeout, "read_header_timeout", omitempty),
                  (read_idle_timeout, "read_idle_timeout", omitempty), (read_min_rate, "read_min_rate", omitempty),
                  (write_timeout, "write_timeout", omitempty), (write_idle_timeout, "write_idle_timeout", omitempty),
                  (write_min_rate, "write_min_rate", omitempty), (max_write_chunk, "max_write_chunk", omitempty),
                  (idle_timeout, "idle_timeout", omitempty), (keepalive_interval, "keepalive_interval", omitempty),
                  (keepalive_idle, "keepalive_idle", omitempty), (keepalive_count, "keepalive_count", omitempty),
                  (max_header_bytes, "max_header_bytes", omitempty),
                  (enable_full_duplex, "enable_full_duplex", omitempty),
                  (expected_underscore_headers, "expected_underscore_headers", omitempty),
                  (expected_dot_headers, "expected_dot_headers", omitempty), (routes, "routes", omitempty),
                  (errors, "errors", omitempty), (named_routes, "named_routes", omitempty),
                  (tls_connection_policies, "tls_connection_policies", omitempty),
                  (automatic_https, "automatic_https", omitempty), (strict_sni_host, "strict_sni_host", omitempty),
                  (trusted_proxies_raw, "trusted_proxies", omitempty, module("http.ip_sources", "source")),
                  (client_ip_headers, "client_ip_headers", omitempty),
                  (trusted_proxies_strict, "trusted_proxies_strict", omitempty),
                  (trusted_proxies_unix, "trusted_proxies_unix", omitempty), (logs, "logs", omitempty),
                  (protocols, "protocols", omitempty), (listen_protocols, "listen_protocols", omitempty),
                  (allow_0rtt, "allow_0rtt", omitempty), (metrics, "metrics", omitempty));

// "unixgram", "udp", "udp4", "udp6", "fdgram" for the network an HTTP/3
// listener of a stream address uses.
lib::Result<std::string> getHTTP3Network(std::string_view network);

}  // namespace ferni::fernihttp
