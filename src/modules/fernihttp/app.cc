/*
 * Prepares the http app's servers, checks their addresses and answers questions about their
 * listeners. App::Provision hands each server to Server::provision, which fills in defaults,
 * expands placeholders in the listen addresses, loads the server's modules and compiles its routes
 * into handler chains. App::Validate relies on the results: it needs the expanded addresses and
 * the servers created for null entries, so it must run after Provision. The metrics object on the
 * app is shared, and a server may create it or switch on per-host metrics for the whole app.
 */
#include "modules/fernihttp/app.h"

#include <set>

#include "ferni/admin.h"
#include "ferni/config.h"
#include "ferni/listener_wrapper.h"
#include "ferni/network_address.h"
#include "ferni/register.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/net/host_port.h"

namespace ferni::fernihttp {

FERNI_REGISTER_MODULE(App);

ModuleInfo App::FerniModule() const { return MakeModuleInfo<App>("http"); }

std::shared_ptr<ferni::Handler> wrapPrimaryRoute(const Server& s, std::shared_ptr<ferni::Handler> chain);

Error App::Provision(Context& ctx) {
  ctx_ = ctx;
  logger_ = ctx.Logger(this);
  // Loads the events app when there is one and only checks for errors; a configuration without it
  // is accepted, while other failures stop provisioning.
  if (Result<std::shared_ptr<Module>> ev = ctx.AppIfConfigured("events"); !ev.ok() &&
                                                                         !lib::Is(ev.error(), ErrModuleNotConfigured()))
    return lib::Errorf("getting events app: %v", ev.error());
  std::shared_ptr<Replacer> repl = NewReplacer();
  // Comes before the servers, because their route handlers are provisioned with this metrics
  // object.
  if (metrics) {
    if (Error err = provisionMetrics(ctx, *this)) return err;
  }
  for (auto& [name, srv] : servers) {
    if (!srv) srv = std::make_shared<Server>();
    if (Error err = srv->provision(*this, name, ctx_, *repl)) return err;
  }
  return {};
}

Error Server::provision(App& app, const std::string& name, Context& app_ctx, Replacer& repl) {
  name_ = name;
  // Modules loaded through ctx_ can find this server under kServerCtxKey. The value is a raw
  // pointer, so the server must outlive their use of it.
  ctx_ = app_ctx.WithValue(kServerCtxKey, this);
  logger_ = app.logger().Named("log");
  error_logger_ = app.logger().Named("log.error");

  if (metrics) {
    logger_.Warn("per-server 'metrics' is deprecated; use 'metrics' in the root 'http' app instead");
    if (!app.metrics) {
      app.metrics = std::make_shared<Metrics>();
      if (Error err = provisionMetrics(app_ctx, app, /*scan=*/false)) return err;
    }
    // Only ever turned on: one server asking for per-host metrics is enough, and a later one
    // without it does not reset it.
    app.metrics->per_host = app.metrics->per_host || metrics->per_host;
  }
  if (logs) {
    logs->normalizeLoggerNames();
    access_logger_ = app.logger().Named("log.access");
    has_access_logs_ = true;
    const lib::log::Logger bases[] = {access_logger_, error_logger_};
    logs->provisionLoggers(bases);
    if (logs->trace) {
      trace_logger_ = app.logger().Named("log.trace");
      has_trace_logs_ = true;
    }
  }
  // Must be set before the per-listener lists below, which take their defaults from protocols.
  if (protocols.empty()) protocols = {"h1", "h2", "h3"};
  if (listen_protocols) {
    // Entry i belongs to address i, so the two lists must have the same length; a null entry is
    // kept, and protocol() reads it as the defaults.
    if (listen_protocols->size() != listen.size())
      return lib::Errorf("server %s: listener protocols count does not match address count: %d != %d", name,
                         listen_protocols->size(), listen.size());
    for (auto& entry : *listen_protocols)
      if (entry) *entry = listenerProtocolsWithDefaults(*entry);
  }
  // A negative value counts as unset here, unlike the timeouts below, where only zero is replaced.
  if (max_header_bytes <= 0) max_header_bytes = 16384;
  if (!strict_sni_host) {
    for (const std::shared_ptr<fernitls::ConnectionPolicy>& p : tls_connection_policies)
      if (p && p->client_authentication && p->client_authentication->Active()) {
        app.logger().Warn("enabling strict SNI-Host enforcement because TLS client auth is configured",
                          lib::log::String("server_id", name));
        strict_sni_host = true;
        break;
      }
  }
  // Only an absent list gets the default; an explicitly empty one stays empty.
  if (!client_ip_headers) client_ip_headers = std::vector<std::string>{"X-Forwarded-For"};
  if (!trusted_proxies_raw.empty()) {
    Result<LoadedModules> loaded = ctx_.LoadModule(*this, &Server::trusted_proxies_raw);
    if (!loaded.ok()) return lib::Errorf("loading trusted proxies modules: %v", loaded.error());
    trusted_proxies_module_ = loaded->one;
    trusted_proxies_ = std::dynamic_pointer_cast<IPRangeSource>(loaded->one);
    if (!trusted_proxies_) return lib::Errorf("loading trusted proxies modules: %s is not an IP range source",
                                              GetModuleID(loaded->one.get()));
  }
  if (Error err = header_aliases_.Provision(expected_underscore_headers, expected_dot_headers))
    return lib::Errorf("server %s: %v", name, err);
  // Expanded in place, so that Validate and the listener queries further down parse the final
  // addresses.
  for (size_t i = 0; i < listen.size(); ++i) {
    Result<std::string> replaced = repl.ReplaceOrErr(listen[i], true, true);
    if (!replaced.ok()) return lib::Errorf("server %s, listener %d: %v", name, i, replaced.error());
    listen[i] = std::move(*replaced);
  }
  if (Error err = provisionListenerWrappers(ctx_)) return err;
  if (!packet_conn_wrappers_raw.empty()) {
    Result<LoadedModules> loaded = ctx_.LoadModule(*this, &Server::packet_conn_wrappers_raw);
    if (!loaded.ok()) return lib::Errorf("loading packet conn wrapper modules: %v", loaded.error());
  }

  std::shared_ptr<ferni::Handler> chain = ChainEndHandler();
  if (!routes.empty()) {
    if (Error err = ProvisionMatchers(routes, ctx_)) return lib::Errorf("server %s: setting up route handlers: %v", name, err);
    if (Error err = ProvisionHandlers(routes, ctx_, app.metrics))
      return lib::Errorf("server %s: setting up route handlers: %v", name, err);
    // Compiled once matchers and handlers are provisioned, with ChainEndHandler as the last link;
    // without routes the chain is that handler alone.
    chain = CompileRoutes(routes, chain);
  }
  primary_chain_ = wrapPrimaryRoute(*this, chain);
  if (errors) {
    if (Error err = ProvisionRoutes(errors->routes, ctx_))
      return lib::Errorf("server %s: setting up error handling routes: %v", name, err);
    if (!errors->routes.empty()) error_chain_ = CompileRoutes(errors->routes, ErrorChainEndHandler());
  }
  for (auto& [route_name, route] : named_routes)
    if (Error err = route.Provision(ctx_, app.metrics))
      return lib::Errorf("server %s: setting up named route '%s' handlers: %v", name, route_name, err);
  if (Error err = enableAutomaticTLS(app, repl)) return err;
  if (Error err = provisionTLS()) return lib::Errorf("server %s: setting up TLS connection policies: %v", name, err);

  using namespace std::chrono_literals;
  if (idle_timeout.Nanoseconds() == 0) idle_timeout = lib::Duration::FromChrono(5min);
  if (read_header_timeout.Nanoseconds() == 0) read_header_timeout = lib::Duration::FromChrono(1min);
  if (read_idle_timeout.Nanoseconds() == 0) read_idle_timeout = lib::Duration::FromChrono(1min);
  if (write_idle_timeout.Nanoseconds() == 0) write_idle_timeout = lib::Duration::FromChrono(1min);
  if (max_write_chunk == 0) max_write_chunk = 65536;
  return {};
}

// Builds two lists that run in parallel: wrapper_modules_ owns the modules and listener_wrappers_
// holds raw pointers into them. A null pointer marks where TLS belongs. Configured as a, tls, b
// the result is a, null, b; as a, b it becomes null, a, b, since TLS comes first by default. With
// nothing configured both lists stay empty.
Error Server::provisionListenerWrappers(Context& ctx) {
  if (listener_wrappers_raw.empty()) return {};
  Result<LoadedModules> loaded = ctx.LoadModule(*this, &Server::listener_wrappers_raw);
  if (!loaded.ok()) return lib::Errorf("loading listener wrapper modules: %v", loaded.error());
  bool marker = false;
  for (size_t i = 0; i < loaded->list.size(); ++i) {
    const std::shared_ptr<Module>& m = loaded->list[i];
    if (GetModuleID(m.get()) == "ferni.listeners.tls") {
      if (i == 0)
        return lib::Error(
            "it is unnecessary to specify the TLS listener wrapper in the first position because that is the default");
      if (marker) return lib::Error("TLS listener wrapper can only be specified once");
      marker = true;
      wrapper_modules_.push_back(m);
      listener_wrappers_.push_back(nullptr);
      continue;
    }
    auto* w = dynamic_cast<ListenerWrapper*>(m.get());
    if (!w) return lib::Errorf("loading listener wrapper modules: %s is not a listener wrapper", GetModuleID(m.get()));
    wrapper_modules_.push_back(m);
    listener_wrappers_.push_back(w);
  }
  if (!listener_wrappers_.empty() && !marker) {
    wrapper_modules_.insert(wrapper_modules_.begin(), nullptr);
    listener_wrappers_.insert(listener_wrappers_.begin(), nullptr);
  }
  return {};
}

// Named protocols come first in their own order, and an empty string adds the defaults not named,
// wherever it stands: with the defaults h1, h2 and h3, a list of "" and h3 gives h3, h1, h2.
// Duplicates in the list are kept.
std::vector<std::string> Server::listenerProtocolsWithDefaults(const std::vector<std::string>& list) const {
  static const std::vector<std::string> kDefault = {"h1", "h2", "h3"};
  const std::vector<std::string>& defaults = protocols.empty() ? kDefault : protocols;
  if (list.empty()) return defaults;
  std::vector<std::string> out;
  bool has_empty = false;
  for (const std::string& p : list) {
    if (p.empty()) {
      has_empty = true;
    } else {
      out.push_back(p);
    }
  }
  if (has_empty)
    for (const std::string& d : defaults)
      if (std::find(list.begin(), list.end(), d) == list.end()) out.push_back(d);
  return out;
}

// With per-listener lists, the server's protocols matter only as their defaults, and one listener
// offering proto is enough. An empty outer list gives false.
bool Server::protocol(std::string_view proto) const {
  static const std::vector<std::string> kDefault = {"h1", "h2", "h3"};
  auto has = [&](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), proto) != l.end(); };
  if (listen_protocols) {
    for (const auto& entry : *listen_protocols)
      if (has(entry ? listenerProtocolsWithDefaults(*entry) : listenerProtocolsWithDefaults({}))) return true;
    return false;
  }
  return has(protocols.empty() ? kDefault : protocols);
}

namespace {

// The admin endpoints' addresses, as listener keys: a server listening on
// one of them would share its socket and take the endpoint's requests.
std::map<std::string, std::string> adminListenerKeys(const Config* cfg) {
  std::map<std::string, std::string> keys;
  if (cfg == nullptr) return keys;
  auto add = [&](std::string_view listen, std::string_view default_listen, std::string_view what) {
    // An address that does not parse is left out, as are unix and fd sockets, so they cause no
    // conflict in Validate.
    Result<NetworkAddress> na = parseAdminListenAddr(listen, default_listen);
    if (na.ok() && !na->IsUnixNetwork() && !na->IsFdNetwork())
      keys.emplace(JoinNetworkAddress(na->Network, na->Host, std::to_string(na->StartPort)), what);
  };
  // A missing admin section counts as enabled at the default address; only disabled switches this
  // off.
  if (!cfg->admin || !cfg->admin->disabled)
    add(cfg->admin ? cfg->admin->listen : DefaultAdminListen(), DefaultAdminListen(), "admin endpoint");
  if (cfg->admin && cfg->admin->remote)
    add(cfg->admin->remote->listen, kDefaultRemoteAdminListen, "remote admin endpoint");
  return keys;
}

}  // namespace

Error App::Validate() {
  const std::map<std::string, std::string> admin_keys = adminListenerKeys(ctx_.config());
  // Maps each claimed address to its server. Servers come in name order, so the error names the
  // later one and cites the earlier; a server repeating its own address is reported the same way.
  std::map<std::string, std::string> claimed;
  for (const auto& [name, srv] : servers) {
    for (const std::string& addr : srv->listen) {
      Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(addr, "tcp", 0);
      if (!na.ok()) return lib::Errorf("invalid listener address '%s': %v", addr, na.error());
      // A port range is claimed port by port: 8080 to 8082 makes three keys, so another server on
      // 8081 alone collides with it.
      for (unsigned k = 0; k < na->PortRangeSize(); ++k) {
        std::string key = JoinNetworkAddress(na->Network, na->Host, std::to_string(na->StartPort + k));
        if (auto admin = admin_keys.find(key); admin != admin_keys.end())
          return lib::Errorf("server %s: listener address %s is the %s's", name, key, admin->second);
        auto [it, inserted] = claimed.emplace(key, name);
        if (!inserted)
          return lib::Errorf("server %s: listener address repeated: %s (already claimed by server '%s')", name, key,
                             it->second);
      }
    }
    // Success is the error case here: a name like example.com:8080 splits into host and port and
    // is refused.
    if (srv->logs)
      for (const auto& [logger_name, _] : srv->logs->logger_names)
        if (lib::net::SplitHostPort(logger_name).ok())
          return lib::Errorf("server %s: logger name must not have a port: %s", name, logger_name);
  }
  return {};
}

bool Server::listenersUseAnyPortOtherThan(unsigned port) const {
  for (const std::string& addr : listen) {
    Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(addr, "tcp", 0);
    if (!na.ok()) continue;
    // A range that contains port does not count: for 443, a listener on 440 to 450 lets the search
    // go on, one on 8443 ends it.
    if (port < na->StartPort || port > na->EndPort) return true;
  }
  return false;
}

bool Server::hasListenerAddress(std::string_view address) const {
  Result<NetworkAddress> want = ParseNetworkAddressWithDefaults(address, "tcp", 0);
  // Only a single port can be looked up; a range or an address that does not parse gives false.
  if (!want.ok() || want->PortRangeSize() > 1) return false;
  for (const std::string& addr : listen) {
    Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(addr, "tcp", 0);
    if (!na.ok()) continue;
    // The port may lie inside a listener's range: 8081 matches 8080 to 8082. Network and host must
    // be equal, so an empty host does not match a named one.
    if (na->Network == want->Network && na->Host == want->Host && want->StartPort >= na->StartPort &&
        want->StartPort <= na->EndPort)
      return true;
  }
  return false;
}

}  // namespace ferni::fernihttp
