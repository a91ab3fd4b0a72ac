// The HTTP server: accepts connections from listeners (or takes connections
// that a TLS or ALPN layer made) and serves HTTP/1.1 on them itself; other
// protocols (HTTP/2 negotiated by ALPN or spoken with prior knowledge) go to
// the protocol handlers registered with it. Each connection stays on the
// event loop it was accepted on.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/async/ctx.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/log/logger.h"
#include "lib/net/conn.h"
#include "lib/net/listener.h"
#include "lib/time/duration.h"

namespace ferni::lib::tls {
class ServerConfig;
}

namespace ferni::lib::http {

// How long a TLS handshake may take when no read timeout bounds it.
inline constexpr Duration kDefaultHandshakeTimeout = kSecond * 10;

struct Protocols {
  bool h1 = true;
  bool h2 = false;   // HTTP/2 negotiated by ALPN over TLS
  bool h2c = false;  // HTTP/2 with prior knowledge, in the clear
};

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };
std::string_view ConnStateName(ConnState s);

struct ServerOptions {
  std::shared_ptr<Handler> handler;
  // Zero or negative: no limit. read_timeout bounds a whole request (head
  // and body), read_header_timeout the head (read_timeout when zero),
  // write_timeout the response from the end of the head, idle_timeout the
  // wait for the next request (read_timeout when zero).
  Duration read_timeout{};
  Duration read_header_timeout{};
  Duration write_timeout{};
  Duration idle_timeout{};
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_header_count = 100;
  bool keep_alives = true;
  Protocols protocols;
  // The server's own messages (handler exceptions, refused connections).
  log::Logger logger;
  // Called as connections change state, on the connection's loop.
  std::function<void(net::Conn&, ConnState)> conn_state;
  // Derives each connection's context (the parent of its requests' contexts).
  std::function<async::Ctx(async::Ctx, net::Conn&)> conn_context;
  // The parent of every connection context.
  async::Ctx base_context;
};

// What the layer below knows about a connection it hands over.
struct ConnInfo {
  std::string negotiated_protocol;  // ALPN result, "" for none
  std::shared_ptr<const tls::ConnectionState> tls;
};

namespace detail {
struct LoopConns;
}

// A connection served by some protocol, as the server tracks it for
// deadlines and shutdown. Every call comes on the connection's loop.
class ServedConn {
 public:
  virtual ~ServedConn() = default;
  // The server is shutting down: finish what is in flight, take no more.
  virtual void StartShutdown() = 0;
  // Close at once.
  virtual void ForceClose() = 0;
  // Periodic check of the connection's deadlines. It must not untrack or
  // destroy the connection (closing it is fine).
  virtual void CheckDeadlines(async::Clock::time_point now) = 0;

 private:
  friend class Server;
  // Where the server tracks it (its loop's list and the index there).
  std::shared_ptr<detail::LoopConns> tracked_in_;
  std::size_t tracked_index_ = 0;
};

class Server;

// Serves a protocol other than HTTP/1 on connections the server hands over.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Serves conn until it ends, on the calling loop. `preread` holds bytes
  // already read from conn (such as a prior-knowledge client preface).
  virtual async::Task<void> ServeConn(Server& server, net::ConnPtr conn, ConnInfo info, std::string preread) = 0;
};

namespace detail {
struct ServerState;
struct LoopLoads;
struct LoopLoadSlot;
class H1Conn;
}

// Made with New: connections keep their server alive while they run.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& Options() const;

  // Registers the handler of an application protocol ("h2"). Before serving.
  void SetProtocolHandler(std::string_view protocol, std::shared_ptr<ProtocolHandler> handler);
  // Runs fn (on the thread calling Shutdown) when graceful shutdown begins.
  void RegisterOnShutdown(std::function<void()> fn);

  // Accepts connections from l on the calling coroutine's loop and serves
  // them there, until l fails (its error) or the server shuts down
  // (ErrServerClosed()). With tls, each connection first completes a TLS
  // handshake (bounded by the read-header timeout, else the read timeout,
  // else kDefaultHandshakeTimeout) and is served in the protocol that ALPN
  // chose.
  async::Task<Error> Serve(net::Listener& l, std::shared_ptr<const tls::ServerConfig> tls = nullptr);
  // Accepts from l on one loop of rt and deals the connections to all its
  // loops in turn, in the background; l must outlive the server's serving.
  void ServeOnEveryLoop(async::Runtime& rt, net::Listener& l, std::shared_ptr<const tls::ServerConfig> tls = nullptr);
  // Serves an already-made connection on the calling loop, in the background.
  void ServeConn(net::ConnPtr conn, ConnInfo info = {});

  // Graceful shutdown: stops the listeners, runs the shutdown hooks, closes
  // idle connections and lets the others finish their current exchange.
  // Returns once every connection has ended; when ctx ends first, closes the
  // rest at once and returns ctx's error.
  async::Task<Error> Shutdown(async::Ctx ctx);
  // Stops the listeners and closes every connection at once.
  void Close();
  bool ShuttingDown() const;
  // Connections being served (any protocol).
  std::size_t ActiveConns() const;

  // For protocol handlers: track a connection for deadlines and shutdown
  // (on its loop), and stop tracking it. Tracking after shutdown began gets
  // StartShutdown at once.
  void TrackConn(ServedConn* conn, const boost::asio::any_io_executor& ex);
  void UntrackConn(ServedConn* conn);
  // Reports a state change to the conn_state hook.
  void NotifyConnState(net::Conn& conn, ConnState state) const;
  // The context of a new connection: base_context through conn_context.
  async::Ctx NewConnContext(net::Conn& conn) const;
  // Runs the handler, containing exceptions: they are logged and returned
  // as an error (the caller then ends the connection or stream).
  async::Task<Error> CallHandler(ResponseWriter& w, Request& r);
  // The protocol handler registered for a name, or null.
  ProtocolHandler* FindProtocolHandler(std::string_view protocol) const;

 private:
  explicit Server(ServerOptions options);
  // Accepts from l and serves here; with loads, hands a connection to a less
  // loaded loop when this one is clearly ahead.
  async::Task<Error> acceptLoop(net::Listener& l, std::shared_ptr<const tls::ServerConfig> tls,
                                detail::LoopLoads* loads);
  // The loop that a connection just accepted on mine's loop should go to, or
  // loads.count to keep it there.
  static std::size_t handOffTarget(const detail::LoopLoads& loads, const detail::LoopLoadSlot& mine);
  // l layers the connection (WrapConn) on the loop that serves it.
  void handOff(net::Listener& l, async::Loop& target, detail::LoopLoadSlot& slot, net::AcceptedConn accepted,
               std::shared_ptr<const tls::ServerConfig> tls);
  void serveAccepted(net::Listener& l, net::AcceptedConn accepted, std::shared_ptr<const tls::ServerConfig> tls);
  void serveConnected(net::ConnPtr conn, std::shared_ptr<const tls::ServerConfig> tls);
  void closeListenersLocked();
  friend struct detail::ServerState;
  friend class detail::H1Conn;
  // Logs an exception that ended a connection's coroutine (none: nothing).
  void logConnException(std::exception_ptr e) const;
  // A connection starts or ends being served on the calling loop.
  void connStarted();
  void connEnded();
  // The calling loop's count of connections, or null when not counted.
  detail::LoopLoadSlot* loadSlot() const;
  async::Clock::duration parkAfter() const;
  std::unique_ptr<detail::ServerState> state_;
};

}  // namespace ferni::lib::http
