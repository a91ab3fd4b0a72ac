#include "lib/http/server.h"

#include <algorithm>
#include <cerrno>

#include "lib/async/asio.h"
#include "lib/async/timer.h"
#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/http/h1/h1_conn.h"
#include "lib/http/h2/h2_server.h"
#include "lib/http/server_internal.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/tls_conn.h"

#include <unistd.h>

namespace ferni::lib::http {

namespace asio = boost::asio;
using detail::LoopConns;
// The engine's own span type; settings arrive as lib::Duration.
using ClockDuration = async::Clock::duration;

namespace {

// How often a loop's connections have their deadlines checked (and idle
// ones parked): a tenth of the shortest timeout, within [5 ms, 500 ms].
ClockDuration sweepInterval(const ServerOptions& o) {
  ClockDuration shortest = ClockDuration::max();
  for (Duration setting : {o.read_timeout, o.read_header_timeout, o.write_timeout, o.idle_timeout})
    if (setting > Duration()) shortest = std::min(shortest, setting.ToChrono());
  if (shortest == ClockDuration::max()) return std::chrono::milliseconds(500);
  return std::clamp<ClockDuration>(shortest / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

async::Task<void> sweep(std::shared_ptr<LoopConns> lc, ClockDuration interval) {
  asio::steady_timer timer(lc->ex);
  lc->sweep_timer = &timer;
  while (!lc->conns.empty()) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::operation_aborted) break;
    const auto now = async::Clock::now();
    for (std::size_t i = 0; i < lc->conns.size(); ++i) lc->conns[i]->CheckDeadlines(now);
  }
  lc->sweep_timer = nullptr;
  lc->sweeping = false;
}

// Connections accepted in a row before the accepting loop yields.
constexpr std::size_t kAcceptBurst = 32;

bool temporaryAcceptError(const Error& err) {
  const auto* sys = As<SysErrorPayload>(err);
  if (!sys) return false;
  switch (sys->code) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kNew: return "new";
    case ConnState::kActive: return "active";
    case ConnState::kIdle: return "idle";
    case ConnState::kHijacked: return "hijacked";
    case ConnState::kClosed: return "closed";
  }
  return "unknown";
}

std::shared_ptr<Server> Server::New(ServerOptions options) {
  auto server = std::shared_ptr<Server>(new Server(std::move(options)));
  if (server->Options().protocols.h2 || server->Options().protocols.h2c) server->SetProtocolHandler("h2", NewH2Handler());
  return server;
}

Server::Server(ServerOptions options) : state_(std::make_unique<detail::ServerState>(std::move(options))) {
  state_->sweep_interval = sweepInterval(state_->opts);
}

Server::~Server() = default;

const ServerOptions& Server::Options() const { return state_->opts; }

void Server::SetProtocolHandler(std::string_view protocol, std::shared_ptr<ProtocolHandler> handler) {
  std::lock_guard lock(state_->mu);
  state_->protocols[std::string(protocol)] = std::move(handler);
}

ProtocolHandler* Server::FindProtocolHandler(std::string_view protocol) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->protocols.find(std::string(protocol));
  return it == state_->protocols.end() ? nullptr : it->second.get();
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->on_shutdown.push_back(std::move(fn));
}

bool Server::ShuttingDown() const { return state_->shutting_down.load(std::memory_order_relaxed); }

std::size_t Server::ActiveConns() const { return state_->active.load(); }

void Server::ServeOnEveryLoop(async::Runtime& rt, net::Listener& l, std::shared_ptr<const tls::ServerConfig> tls) {
  // Every loop accepts for itself: a connection then starts on the loop that
  // took it, and an accept never waits behind another loop's handshakes. The
  // loads keep the spread even where the kernel's would not be (a burst of
  // connects taken by the first loop to wake).
  detail::LoopLoads* loads = nullptr;
  if (rt.LoopCount() > 1) {
    std::lock_guard lock(state_->mu);
    if (!state_->loads_owner) {
      state_->loads_owner = std::make_unique<detail::LoopLoads>(rt);
      state_->loads.store(state_->loads_owner.get(), std::memory_order_release);
    }
    if (state_->loads_owner->runtime == &rt) loads = state_->loads_owner.get();
  }
  for (std::size_t i = 0; i < rt.LoopCount(); ++i) {
    rt.LoopAt(i).Spawn([](std::shared_ptr<Server> s, net::Listener* listener,
                          std::shared_ptr<const tls::ServerConfig> tls, detail::LoopLoads* loads) -> async::Task<void> {
      (void)co_await s->acceptLoop(*listener, std::move(tls), loads);
    }(shared_from_this(), &l, tls, loads));
  }
}

async::Task<Error> Server::Serve(net::Listener& l, std::shared_ptr<const tls::ServerConfig> tls) {
  return acceptLoop(l, std::move(tls), nullptr);
}

async::Task<Error> Server::acceptLoop(net::Listener& l, std::shared_ptr<const tls::ServerConfig> tls,
                                      detail::LoopLoads* loads) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutting_down) co_return ErrServerClosed();
    state_->listeners.push_back(&l);
  }
  // Once per accepting loop: the listener stays registered while any loop
  // still accepts from it.
  auto unregister = [this, &l] {
    std::lock_guard lock(state_->mu);
    auto& ls = state_->listeners;
    if (auto it = std::find(ls.begin(), ls.end(), &l); it != ls.end()) ls.erase(it);
  };
  detail::LoopLoadSlot* mine = loads ? loads->Current() : nullptr;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::size_t burst = 0;
  ClockDuration backoff{};
  for (;;) {
    // Listeners hand out queued connections without suspending: let the
    // loop's other work run now and then during a long burst.
    if (++burst == kAcceptBurst) {
      burst = 0;
      co_await asio::post(here, asio::use_awaitable);
    }
    Result<net::AcceptedConn> accepted = co_await l.Accept();
    if (ShuttingDown()) {
      // Taken just as a graceful shutdown began: the client has likely sent
      // its request already, so it gets an answer (with Connection: close)
      // rather than a reset. Only a hard close drops it.
      if (accepted.ok()) {
        if (state_->closed.load()) {
          accepted->socket.close();
        } else {
          serveAccepted(l, std::move(*accepted), tls);
        }
      }
      unregister();
      co_return ErrServerClosed();
    }
    if (!accepted.ok()) {
      if (!temporaryAcceptError(accepted.error())) {
        unregister();
        co_return accepted.error();
      }
      backoff = backoff == ClockDuration::zero() ? std::chrono::milliseconds(5)
                                                 : std::min<ClockDuration>(backoff * 2, std::chrono::seconds(1));
      state_->opts.logger.Error("http: accept error; retrying", log::Err(accepted.error()));
      (void)co_await async::Sleep(async::Background(), backoff);
      continue;
    }
    backoff = ClockDuration::zero();
    if (mine) {
      const std::size_t target = handOffTarget(*loads, *mine);
      if (target != loads->count) {
        handOff(l, loads->runtime->LoopAt(target), loads->slots[target], std::move(*accepted), tls);
        continue;
      }
    }
    serveAccepted(l, std::move(*accepted), tls);
  }
}

std::size_t Server::handOffTarget(const detail::LoopLoads& loads, const detail::LoopLoadSlot& mine) {
  std::size_t best = loads.count;
  std::int64_t best_conns = mine.conns.load(std::memory_order_relaxed);
  const std::int64_t own = best_conns;
  for (std::size_t i = 0; i < loads.count; ++i) {
    const std::int64_t n = loads.slots[i].conns.load(std::memory_order_relaxed);
    if (n < best_conns) {
      best = i;
      best_conns = n;
    }
  }
  // Kept here unless this loop is clearly ahead: by a quarter of the least
  // loaded one's count, or at all while counts are small.
  const std::int64_t slack = best_conns < 8 ? 0 : best_conns / 4;
  if (best != loads.count && own - best_conns <= slack) return loads.count;
  return best;
}

void Server::handOff(net::Listener& l, async::Loop& target, detail::LoopLoadSlot& slot, net::AcceptedConn accepted,
                     std::shared_ptr<const tls::ServerConfig> tls) {
  // A socket belongs to the loop whose reactor registered it: move the bare
  // descriptor and let the target loop adopt it.
  struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  boost::system::error_code ec;
  auto protocol = accepted.remote.protocol();
  OwnedFd fd(accepted.socket.release(ec));
  if (ec) {
    state_->opts.logger.Error("http: handing a connection to another loop", log::String("error", ec.message()));
    return;
  }
  // Counted on the target from now, so that the next decisions see it; and
  // as active, so that a shutdown waits for the hand-off (which still uses
  // the listener) to be done.
  slot.conns.fetch_add(1, std::memory_order_relaxed);
  state_->active.fetch_add(1);
  asio::post(target.IoContext(), [self = shared_from_this(), &l, &target, &slot, fd = std::move(fd), protocol,
                                  remote = accepted.remote, tls = std::move(tls)]() mutable {
    net::AcceptedSocket socket(target.IoContext().get_executor());
    boost::system::error_code ec;
    socket.assign(protocol, fd.fd, ec);
    if (!ec) {
      fd.fd = -1;
      self->serveConnected(
          l.WrapConn(std::make_unique<net::IoContextTcpConn>(std::move(socket), net::EndpointString(remote))),
          std::move(tls));
    }
    slot.conns.fetch_sub(1, std::memory_order_relaxed);
    self->state_->active.fetch_sub(1);
  });
}

namespace {

async::Task<void> handshakeThenServe(std::shared_ptr<Server> server, std::unique_ptr<tls::TlsConn> conn,
                                     ClockDuration timeout, detail::LoopLoadSlot* slot) {
  auto [ctx, cancel] = async::WithTimeout(server->Options().base_context, timeout);
  Error err = co_await conn->Handshake(ctx);
  cancel();
  if (slot) slot->conns.fetch_sub(1, std::memory_order_relaxed);
  if (err) {
    server->Options().logger.Debug("http: TLS handshake error", log::String("remote", conn->RemoteAddr()),
                                   log::Err(err));
    conn->Close();
    co_return;
  }
  ConnInfo info;
  info.negotiated_protocol = conn->State().negotiated_protocol;
  info.tls = std::make_shared<tls::ConnectionState>(conn->State());
  server->ServeConn(std::move(conn), std::move(info));
}

}  // namespace

detail::LoopLoadSlot* Server::loadSlot() const {
  const detail::LoopLoads* loads = state_->loads.load(std::memory_order_acquire);
  return loads ? loads->Current() : nullptr;
}

void Server::serveAccepted(net::Listener& l, net::AcceptedConn accepted, std::shared_ptr<const tls::ServerConfig> tls) {
  std::string remote = net::EndpointString(accepted.remote);
  serveConnected(l.WrapConn(std::make_unique<net::IoContextTcpConn>(std::move(accepted.socket), std::move(remote))),
                 std::move(tls));
}

void Server::serveConnected(net::ConnPtr conn, std::shared_ptr<const tls::ServerConfig> tls) {
  if (!tls) {
    ServeConn(std::move(conn), {});
    return;
  }
  Result<std::unique_ptr<tls::TlsConn>> made = tls::TlsConn::Server(std::move(conn), std::move(tls));
  if (!made.ok()) {
    state_->opts.logger.Error("http: setting up TLS", log::Err(made.error()));
    return;
  }
  // The handshake is bounded like a request head: a client that opens a
  // connection and says nothing must not hold it.
  const ServerOptions& o = state_->opts;
  const Duration timeout = o.read_header_timeout > Duration() ? o.read_header_timeout
                           : o.read_timeout > Duration()      ? o.read_timeout
                                                              : kDefaultHandshakeTimeout;
  detail::LoopLoadSlot* slot = loadSlot();
  if (slot) slot->conns.fetch_add(1, std::memory_order_relaxed);
  // Like a served connection, the handshake runs on its own: it needs no
  // runtime-wide task bookkeeping, which every loop would contend on.
  const auto ex = (*made)->Executor();
  asio::co_spawn(ex, handshakeThenServe(shared_from_this(), std::move(*made), timeout.ToChrono(), slot),
                 [self = shared_from_this()](std::exception_ptr e) { self->logConnException(e); });
}

void Server::ServeConn(net::ConnPtr conn, ConnInfo info) {
  // During a graceful shutdown a connection that got this far (a handshake
  // done, a hand-off between loops) is still answered, once.
  if (state_->closed.load()) {
    conn->Close();
    return;
  }
  auto ex = conn->Executor();
  connStarted();
  auto self = shared_from_this();
  auto done = [self](std::exception_ptr e) {
    self->logConnException(e);
    self->connEnded();
  };
  if (!info.negotiated_protocol.empty() && info.negotiated_protocol != "http/1.1") {
    ProtocolHandler* handler = FindProtocolHandler(info.negotiated_protocol);
    if (!handler) {
      state_->opts.logger.Debug(
          Sprintf("http: no handler for negotiated protocol %q", info.negotiated_protocol));
      conn->Close();
      connEnded();
      return;
    }
    asio::co_spawn(ex, handler->ServeConn(*this, std::move(conn), std::move(info), {}), std::move(done));
    return;
  }
  // The connection counts as ended when the H1Conn goes (it may outlive
  // several coroutines: an idle connection parks without one).
  detail::H1Conn::Start(std::make_shared<detail::H1Conn>(self, std::move(conn), std::move(info)));
}

void Server::logConnException(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    state_->opts.logger.Error(Sprintf("http: connection ended by exception: %s", ex.what()));
  } catch (...) {
    state_->opts.logger.Error("http: connection ended by exception");
  }
}

void Server::connStarted() {
  state_->active.fetch_add(1);
  if (detail::LoopLoadSlot* slot = loadSlot()) slot->conns.fetch_add(1, std::memory_order_relaxed);
}

void Server::connEnded() {
  state_->active.fetch_sub(1);
  // Off the loop (a runtime being torn down) nothing is counted any more.
  if (detail::LoopLoadSlot* slot = loadSlot()) slot->conns.fetch_sub(1, std::memory_order_relaxed);
}

ClockDuration Server::parkAfter() const {
  return std::max<ClockDuration>(state_->sweep_interval, std::chrono::milliseconds(100));
}

void Server::TrackConn(ServedConn* conn, const asio::any_io_executor& ex) {
  if (conn->tracked_in_) return;
  std::shared_ptr<LoopConns> lc;
  {
    std::lock_guard lock(state_->mu);
    const void* key = &asio::query(ex, asio::execution::context);
    auto& slot = state_->loops[key];
    if (!slot) {
      slot = std::make_shared<LoopConns>();
      slot->ex = ex;
    }
    lc = slot;
  }
  conn->tracked_index_ = lc->conns.size();
  lc->conns.push_back(conn);
  conn->tracked_in_ = lc;
  if (state_->sweep_interval > ClockDuration::zero() && !lc->sweeping) {
    lc->sweeping = true;
    asio::co_spawn(lc->ex, sweep(lc, state_->sweep_interval), asio::detached);
  }
  if (ShuttingDown()) conn->StartShutdown();
}

void Server::UntrackConn(ServedConn* conn) {
  std::shared_ptr<LoopConns> lc = std::move(conn->tracked_in_);
  if (!lc) return;
  auto& v = lc->conns;
  const std::size_t i = conn->tracked_index_;
  if (i < v.size() && v[i] == conn) {
    v[i] = v.back();
    v[i]->tracked_index_ = i;
    v.pop_back();
  }
  if (v.empty() && lc->sweep_timer) lc->sweep_timer->cancel();
}

void Server::NotifyConnState(net::Conn& conn, ConnState s) const {
  if (state_->opts.conn_state) state_->opts.conn_state(conn, s);
}

async::Ctx Server::NewConnContext(net::Conn& conn) const {
  async::Ctx ctx = state_->opts.conn_context ? state_->opts.conn_context(state_->opts.base_context, conn)
                                             : state_->opts.base_context;
  // A cancel scope of the connection's own: its requests' contexts join and
  // leave that, on the connection's loop, and not the server's one, which
  // every loop shares. (It ends with the server's, and goes with the
  // connection's last copy of it.)
  return async::WithCancel(ctx).first;
}

Error detail::HandlerPanicked(const ServerOptions& opts, const Request& r) {
  std::string failure;
  try {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  Error err = Errorf("http: panic serving %s: %s", r.remote_addr, failure);
  opts.logger.Error(err.message());
  return err;
}

async::Task<Error> Server::CallHandler(ResponseWriter& w, Request& r) {
  Error err;
  try {
    co_await state_->opts.handler->ServeHTTP(w, r);
  } catch (...) {
    err = detail::HandlerPanicked(state_->opts, r);
  }
  co_return err;
}

async::Task<Error> Server::Shutdown(async::Ctx ctx) {
  std::vector<std::function<void()>> hooks;
  std::vector<std::shared_ptr<LoopConns>> loops;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    closeListenersLocked();
    hooks = state_->on_shutdown;
    for (auto& [key, lc] : state_->loops) loops.push_back(lc);
  }
  for (auto& fn : hooks) fn();
  for (auto& lc : loops) {
    asio::post(lc->ex, [lc] {
      auto conns = lc->conns;
      for (ServedConn* c : conns) c->StartShutdown();
    });
  }
  ClockDuration wait = std::chrono::milliseconds(1);
  while (state_->active.load() > 0) {
    if (Error err = co_await async::Sleep(ctx, wait)) {
      Close();
      co_return ctx.Cause() ? ctx.Cause() : err;
    }
    wait = std::min<ClockDuration>(wait * 2, std::chrono::milliseconds(100));
  }
  co_return Error();
}

void Server::closeListenersLocked() {
  // Under the lock, so that no listener is closed after its accept loop
  // has let it go (its owner may destroy it then); forgotten once closed,
  // so a later Close does not touch it again.
  for (net::Listener* l : state_->listeners) (void)l->Close();
  state_->listeners.clear();
}

void Server::Close() {
  std::vector<std::shared_ptr<LoopConns>> loops;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    state_->closed = true;
    closeListenersLocked();
    for (auto& [key, lc] : state_->loops) loops.push_back(lc);
  }
  for (auto& lc : loops) {
    asio::post(lc->ex, [lc] {
      auto conns = lc->conns;
      for (ServedConn* c : conns) c->ForceClose();
    });
  }
}

}  // namespace ferni::lib::http
