// Starting and stopping the app's servers: listeners from the shared pool,
// one platform HTTP server per server, and the graceful stop that lets
// connections drain while a new configuration already serves.
#include <future>
#include <list>
#include <mutex>

#include "ferni/exit.h"
#include "ferni/listener_wrapper.h"
#include "ferni/listeners.h"
#include "ferni/process_runtime.h"
#include "ferni/quic_listener.h"
#include "lib/async/spawn.h"
#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/http/h3/h3_server.h"
#include "lib/time/clock.h"
#include "modules/fernihttp/app.h"

namespace ferni::fernihttp {

using lib::async::Task;
namespace http = lib::http;

// Made by start(), and a null running_ is how stop() and http3AltSvc() recognise a server that was
// not started.
struct Server::Running {
  std::shared_ptr<http::Server> http;
  std::vector<std::shared_ptr<lib::net::Listener>> listeners;
  // Serves every UDP address of the server that has h3 on a TLS port.
  std::shared_ptr<http::h3::H3Server> h3;
  // Its shares of the QUIC endpoints, which outlive a reload.
  std::vector<std::shared_ptr<QuicListener>> quic_listeners;
};

namespace {

// Stops of earlier configurations whose servers still drain: an exiting
// process waits for them.
struct PendingShutdowns {
  // Guards pending, which App::stop changes on its caller's thread and the drain tasks change from
  // the runtime.
  std::mutex mu;
  std::list<std::shared_future<void>> pending;
};
// Allocated once and not deleted, so a drain task that is still running while statics are
// destroyed finds a live mutex and list.
PendingShutdowns& pendingShutdowns() {
  static auto* p = new PendingShutdowns;
  return *p;
}

bool has(const std::vector<std::string>& l, std::string_view p) { return std::find(l.begin(), l.end(), p) != l.end(); }

}  // namespace

Error Server::provisionTLS() { return tls_connection_policies.Provision(ctx_); }

// Opens the listeners port by port and returns at the first error. What was started by then stays
// in running_, where a later stop() finds it.
lib::Error Server::start(App& app, std::shared_ptr<Server> self) {
  running_ = std::make_unique<Running>();
  http::ServerOptions opts;
  // The aliasing constructor shares ownership with self but points at this as a Handler, so the
  // Server lives as long as anything holds the handler.
  opts.handler = std::shared_ptr<http::Handler>(self, this);
  opts.read_timeout = read_timeout;
  opts.read_header_timeout = read_header_timeout;
  opts.write_timeout = write_timeout;
  opts.idle_timeout = idle_timeout;
  opts.max_header_bytes = size_t(max_header_bytes);
  opts.protocols.h1 = protocol("h1");
  opts.protocols.h2 = protocol("h2");
  opts.protocols.h2c = protocol("h2c") || protocol("h2");
  opts.logger = app.logger().Named("stdlib");
  if (!conn_state_hooks_.empty())
    opts.conn_state = [hooks = conn_state_hooks_](lib::net::Conn& c, http::ConnState s) {
      for (const auto& h : hooks) h(c, s);
    };
  // The hooks run as a chain, each receiving the context the previous one returned, so their order
  // matters. The lambda holds a copy of the list, and hooks added after this point are not seen.
  if (!conn_context_hooks_.empty())
    opts.conn_context = [hooks = conn_context_hooks_](lib::async::Ctx ctx, lib::net::Conn& c) {
      for (const auto& h : hooks) ctx = h(std::move(ctx), c);
      return ctx;
    };
  running_->http = http::Server::New(std::move(opts));
  for (const auto& fn : on_shutdown_hooks_) running_->http->RegisterOnShutdown(fn);

  // A protocol that is off is not offered in the handshake either.
  for (const std::shared_ptr<fernitls::ConnectionPolicy>& p : tls_connection_policies) {
    // This has to precede the TLSConfig call below, so that the configuration is made from
    // policies that already lack the protocol.
    if (!protocol("h2"))
      if (Error err = p->removeALPN("h2")) return err;
    if (!protocol("h1"))
      if (Error err = p->removeALPN("http/1.1")) return err;
  }
  std::shared_ptr<const lib::tls::ServerConfig> tls_config;
  // Without policies tls_config stays null, which makes use_tls false on every port below.
  if (!tls_connection_policies.empty()) tls_config = tls_connection_policies.TLSConfig(ctx_);

  ListenConfig lc;
  // A negative interval turns keep-alive off, zero leaves it on with an unset interval, and a
  // positive one is passed through: -1s disables, 0 enables with a zero Duration, 15s enables with
  // 15s.
  lc.keep_alive.enable = keepalive_interval.Nanoseconds() >= 0;
  lc.keep_alive.idle = keepalive_idle;
  lc.keep_alive.interval = keepalive_interval.Nanoseconds() > 0 ? keepalive_interval : lib::Duration();
  lc.keep_alive.count = int(keepalive_count);

  addresses_.clear();
  for (size_t j = 0; j < listen.size(); ++j) {
    Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(listen[j], "tcp", 0);
    if (!na.ok()) return lib::Errorf("%s: parsing listen address '%s': %v", name_, listen[j], na.error());
    addresses_.push_back(*na);
    // listen_protocols runs parallel to listen, so it needs an entry for each address; a null
    // entry falls back to the server's own protocols.
    const std::vector<std::string>& protos =
        listen_protocols && (*listen_protocols)[j] ? *(*listen_protocols)[j] : protocols;
    bool h1 = has(protos, "h1"), h2 = has(protos, "h2"), h2c = has(protos, "h2c"), h3 = has(protos, "h3");
    // The second half of the condition gives an address with an empty port range one pass at
    // offset 0. A range 8000-8002 runs with k = 0, 1 and 2.
    for (unsigned k = 0; k < na->PortRangeSize() || (k == 0 && na->PortRangeSize() == 0); ++k) {
      std::string hostport = na->JoinHostPort(k);
      // Decided per port, not per address: with an HTTP port of 80, the range 79-81 is plain at k
      // = 1 and uses TLS at k = 0 and 2.
      const bool use_tls = tls_config && na->StartPort + k != app.httpPort();
      // A stream socket is opened only if some protocol can use it. An address with h3 alone gets
      // none, nor does one with h2 alone on a plain port.
      if (h1 || (h2 && use_tls) || h2c) {
        Result<Listened> listened = na->Listen(app.context().ctx(), k, lc);
        if (!listened.ok()) return lib::Errorf("listening on %s: %v", na->At(k).String(), listened.error());
        auto* stream = std::get_if<std::shared_ptr<lib::net::Listener>>(&*listened);
        if (!stream) {
          (void)CloseListened(*listened);
          return lib::Errorf("network '%s' cannot handle HTTP/1 or HTTP/2 connections", na->Network);
        }
        std::shared_ptr<lib::net::Listener> l = *stream;
        // The engine puts TLS over what the wrappers hand it, so on a TLS
        // port only the wrappers before the TLS position can apply.
        bool after_tls = false;
        // A null entry marks the TLS position. On a plain port after_tls stays false there, so the
        // wrappers on both sides of it apply.
        for (ListenerWrapper* w : listener_wrappers_) {
          if (!w) {
            after_tls = use_tls;
            continue;
          }
          // The listener is not yet in running_->listeners, so it has to be closed here before the
          // error leaves.
          if (after_tls) {
            (void)l->Close();
            return lib::Errorf("server %s: listener wrapper %s comes after the TLS position, which TLS ports do not "
                               "support yet; list it before \"ferni.listeners.tls\"",
                               name_, GetModuleID(dynamic_cast<Module*>(w)));
          }
          l = w->WrapListener(std::move(l));
        }
        l = wrapProtocolListener(std::move(l), use_tls, h1, h2 || h2c, app.logger());
        // Port 0 lets the system choose, so the real address is known only from the listener. Unix
        // and fd networks are left out because their ports mean nothing.
        if (!na->IsUnixNetwork() && !na->IsFdNetwork() && na->StartPort == 0 && na->EndPort == 0)
          app.logger().Info("port 0 listener", lib::log::String("input_address", listen[j]),
                            lib::log::String("actual_address", l->Addr().String()));
        logger_.Debug("starting server loop", lib::log::String("address", l->Addr().String()),
                      lib::log::Bool("tls", use_tls), lib::log::Bool("http3", running_->h3 != nullptr));
        // ServeOnEveryLoop gets the listener by reference, so this vector is what keeps a share of
        // it while it is served.
        running_->listeners.push_back(l);
        running_->http->ServeOnEveryLoop(ProcessRuntime(), *l, use_tls ? tls_config : nullptr);
      }
      if (h2 && !use_tls)
        logger_.Warn("HTTP/2 skipped because it requires TLS", lib::log::String("network", na->Network),
                     lib::log::String("addr", hostport));
      if (h3) {
        if (na->IsUnixNetwork()) {
          logger_.Warn("HTTP/3 disabled because Unix can't multiplex STREAM and DGRAM on same socket",
                       lib::log::String("file", hostport));
        } else if (use_tls) {
          logger_.Info("enabling HTTP/3 listener", lib::log::String("addr", hostport));
          if (Error err = serveHTTP3(*na, k, tls_config)) return err;
        } else {
          logger_.Warn("HTTP/3 skipped because it requires TLS", lib::log::String("network", na->Network),
                       lib::log::String("addr", hostport));
        }
      }
      if (na->PortRangeSize() == 0) break;
    }
  }
  logger_.Info("server running", lib::log::String("name", name_),
               lib::log::Strings("protocols", protocols));
  return {};
}

lib::Error Server::serveHTTP3(const NetworkAddress& na, unsigned offset,
                              std::shared_ptr<const lib::tls::ServerConfig> tls_config) {
  Result<std::string> network = getHTTP3Network(na.Network);
  if (!network.ok()) return lib::Errorf("starting HTTP/3 QUIC listener: %v", network.error());
  // The first h3 address creates the server and hands it the TLS configuration; later addresses
  // only add their QUIC listeners to it.
  if (!running_->h3) {
    http::h3::H3Options o;
    o.max_header_bytes = max_header_bytes > 0 ? size_t(max_header_bytes) : 0;
    o.idle_timeout = idle_timeout;
    running_->h3 = http::h3::H3Server::New(running_->http, std::move(tls_config), o);
  }
  // Only the network name changes in the copy, so HTTP/3 is asked for on the same host and port as
  // the TCP listener.
  NetworkAddress udp = na;
  udp.Network = *network;
  Result<std::shared_ptr<QuicListener>> ql =
      ListenQUIC(udp, ctx_.ctx(), offset, ListenConfig{}, running_->h3, allow_0rtt);
  if (!ql.ok()) return lib::Errorf("starting HTTP/3 QUIC listener: %v", ql.error());
  running_->quic_listeners.push_back(std::move(*ql));
  return {};
}

// Empty means that no header is to be sent, as Begin() checks. It is the result both without an
// HTTP/3 server and with one that knows no port yet; only the second case is logged.
std::string_view Server::http3AltSvc() const {
  if (!running_ || !running_->h3) return {};
  const std::string_view alt = running_->h3->AltSvc();
  if (alt.empty())
    logger_.Debug("setting HTTP/3 Alt-Svc header", lib::log::Err(lib::Error("no known HTTP/3 port")));
  return alt;
}

// Drains HTTP/1 and HTTP/2 first, then HTTP/3, under the one context. A failure of the first does
// not skip the second, and the first error is the one returned.
Task<lib::Error> Server::stop(lib::async::Ctx ctx, lib::Error timeout_cause) {
  if (!running_ || !running_->http) co_return lib::Error{};
  // Puts the readable cause in place of a bare deadline error, for the log only; the caller still
  // gets the original error.
  auto shown = [&](lib::Error e) {
    if (lib::Is(e, lib::ErrDeadlineExceeded()) && timeout_cause) return timeout_cause;
    return e;
  };
  lib::Error err = co_await running_->http->Shutdown(ctx);
  if (err) logger_.Error("server shutdown", lib::log::Err(shown(err)), lib::log::Strings("addresses", listen));
  if (running_->h3) {
    // Once: no new connections for this configuration (the next one takes
    // them); the socket stays for whoever still uses it.
    for (const auto& ql : running_->quic_listeners) ql->Close();
    if (lib::Error e = co_await running_->h3->Shutdown(ctx)) {
      logger_.Error("HTTP/3 server shutdown", lib::log::Err(shown(e)), lib::log::Strings("addresses", listen));
      if (!err) err = e;
    }
    // Twice: this configuration's share of the socket goes.
    for (const auto& ql : running_->quic_listeners) ql->Close();
  }
  co_return err;
}

Error App::Start() {
  // Servers started before a failing one are left running. stopped_ is still unset then, so
  // Cleanup() will stop them.
  for (auto& [name, srv] : servers)
    if (Error err = srv->start(*this, srv)) return err;
  return {};
}

Error App::Stop() {
  stop(Exiting());
  return {};
}

Error App::Cleanup() {
  if (!stopped_) stop(Exiting());
  return {};
}

// Schedules the delay, hands the draining to a background task, then runs the stop hooks. On a
// reload it returns while connections may still drain; on exit it blocks until they are done.
void App::stop(bool exiting) {
  lib::Time shutdown_at = lib::Now().Add(shutdown_delay);
  bool some_close = false;
  if (shutdown_delay.Nanoseconds() > 0) {
    for (auto& [name, srv] : servers)
      for (const NetworkAddress& na : srv->addresses_)
        for (unsigned k = 0; k < std::max(1u, na.PortRangeSize()); ++k) {
          // Has to be spelled as the pool spells its keys, for example "tcp/localhost:8080", or
          // the lookup finds nothing and the port counts as closing.
          std::string key = na.Network + "/" + na.JoinHostPort(k);
          auto [refs, found] = ListenerPool().References(key);
          std::string shown = na.At(k).String();
          // A second reference means another configuration holds the same socket, so this port
          // will not close and needs no delay.
          if (found && refs > 1) {
            logger_.Debug("shutdown delay configured but listener will remain open", lib::log::String("address", shown));
            continue;
          }
          logger_.Debug("listener closing and shutdown delay is configured", lib::log::String("address", shown));
          srv->setShutdownAt(shutdown_at);
          some_close = true;
        }
  }
  lib::Duration delay = some_close ? shutdown_delay : lib::Duration();
  if (some_close)
    logger_.Info("shutdown scheduled", lib::log::Duration("delay_duration", shutdown_delay),
                 lib::log::String("time", shutdown_at.String()));

  lib::async::Ctx stop_ctx;
  lib::async::CancelFunc cancel;
  // With no positive grace period stop_ctx stays default-made and carries no deadline of its own.
  if (grace_period.Nanoseconds() <= 0) {
    logger_.Info("servers shutting down with eternal grace period");
  } else {
    // The timeout starts counting now, before the task sleeps, so the delay is added: 5s of delay
    // and 10s of grace give 15s, leaving 10s to drain.
    std::tie(stop_ctx, cancel) =
        lib::async::WithTimeout(lib::async::Background(), (delay + grace_period).ToChrono());
    logger_.Info("servers shutting down; grace period initiated", lib::log::Duration("duration", grace_period));
  }

  // The servers drain in the background; the shutdown delay, when some
  // listener really closes, keeps them serving a while first.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  {
    // Registered before the task is spawned, so that the task's own sweep of the list is sure to
    // find the entry.
    PendingShutdowns& p = pendingShutdowns();
    std::lock_guard lock(p.mu);
    p.pending.push_back(finished);
  }
  std::vector<std::shared_ptr<Server>> to_stop;
  for (auto& [name, srv] : servers) to_stop.push_back(srv);
  int64_t grace_seconds = grace_period.Nanoseconds() / 1'000'000'000;
  // The coroutine outlives this call, so what it needs comes in as by-value parameters, which are
  // kept in its frame. Captures would live in the lambda object and be gone.
  auto task = [](std::vector<std::shared_ptr<Server>> servers, lib::async::Ctx ctx, lib::Duration delay,
                 int64_t grace_seconds, std::shared_ptr<std::promise<void>> done) -> Task<void> {
    if (delay.Nanoseconds() > 0) (void)co_await lib::async::Sleep(lib::async::Background(), delay.ToChrono());
    lib::Error cause = lib::Errorf("server graceful shutdown %ds timeout", grace_seconds);
    for (const auto& s : servers) co_await s->stop(ctx, cause);
    // Set before the sweep, so that this task's own future already counts as ready and is removed
    // with the others that have finished.
    done->set_value();
    PendingShutdowns& p = pendingShutdowns();
    std::lock_guard lock(p.mu);
    p.pending.remove_if([&](const std::shared_future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  // If the runtime takes no task, the promise is fulfilled here, or an exiting process would wait
  // forever.
  if (!ProcessRuntime().Spawn(task(to_stop, stop_ctx, delay, grace_seconds, done))) done->set_value();

  if (exiting) {
    finished.wait();
    std::list<std::shared_future<void>> earlier;
    {
      // The list is copied so that the waiting happens without the lock, which drain tasks need to
      // remove their entries.
      PendingShutdowns& p = pendingShutdowns();
      std::lock_guard lock(p.mu);
      earlier = p.pending;
    }
    for (auto& f : earlier) f.wait();
  }
  // A failing hook is logged and the next one still runs. On a reload the hooks may run before the
  // draining has ended.
  for (auto& [name, srv] : servers)
    for (const auto& hook : srv->on_stop_hooks_)
      if (Error err = hook(stop_ctx))
        logger_.Error("server stop hook", lib::log::String("server", name), lib::log::Err(err));
  if (Error err = shutdownMetrics(*this)) logger_.Error("shutting down OTLP metrics", lib::log::Err(err));
  stopped_ = true;
}

}  // namespace ferni::fernihttp
