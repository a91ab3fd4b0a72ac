// One connection of the client transport, as its pool sees it: HTTP/1.1
// carries one exchange at a time, HTTP/2 many at once. Protocols other than
// HTTP/1.1 plug in through a registry keyed by protocol name ("h2" for
// HTTP/2 negotiated by ALPN over TLS, "h2c" for cleartext HTTP/2 with prior
// knowledge).
//
// Threading: a ClientConn lives on the event loop whose coroutine made it
// (the one that ran the dial). Every call below, and every read of a
// response body it returned, comes from a coroutine on that loop, so a
// connection needs no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_response.h"
#include "lib/http/header.h"
#include "lib/http/request.h"
#include "lib/net/conn.h"

namespace ferni::lib::http {

class ClientConn;

// Called for each informational (1xx) response that arrives before the
// final one, except 100 Continue and 101 (which is final). An error fails
// the round trip with it. The exchange waits for it, so that a hook may pass
// the response on (to a client, by a proxy) before the final one arrives.
using InformationalFunc = std::function<async::Task<Error>(int status_code, const Header& header)>;

// What the transport asks of one exchange.
struct ExchangeOptions {
  // Zero: no limit. From the end of writing the request head (and body,
  // when it is not awaiting 100 Continue) to the end of the response head.
  async::Clock::duration response_header_timeout{};
  // How long a request that expects 100 Continue waits for it before its
  // body goes anyway; zero: the body goes at once.
  async::Clock::duration expect_continue_timeout{};
  // Limit on a response head (status line and fields, or the decoded
  // header block), interim responses included.
  std::size_t max_response_header_bytes = 1 << 20;
  // Informational responses; may be null. (The request's options, which
  // hold it, outlive the exchange.)
  const InformationalFunc* got_1xx = nullptr;
  // Send "Accept-Encoding: gzip" on the wire (the transport decodes the
  // answer; the request's own header is not changed).
  bool request_gzip = false;
  // HTTP/1.1 through a forward proxy: the request line carries the absolute
  // URL, and these fields (Proxy-Authorization) go along.
  bool absolute_form = false;
  const Header* proxy_header = nullptr;
};

// Hears about a connection's state changes; the pool implements it. Calls
// come on the connection's loop, never from inside RoundTrip's own frame
// before it returned its response (so the pool may act on them at once).
class ClientConnListener {
 public:
  virtual ~ClientConnListener() = default;
  // CanTakeRequest() may have turned true: an exchange ended, or a
  // multiplexed connection learned it may open more streams.
  virtual void ConnAvailable(ClientConn& conn) = 0;
  // The connection has closed or will take no new request (broken, shut by
  // the peer, HTTP/2 GOAWAY). Called once; exchanges in progress may still
  // finish, but the pool forgets the connection.
  virtual void ConnClosed(ClientConn& conn) = 0;
};

class ClientConn {
 public:
  virtual ~ClientConn() = default;

  // Sends req and returns once the final response head arrived (or a 101,
  // whose response then holds the upgraded connection). The exchange counts
  // (in CanTakeRequest() and ActiveExchanges()) from before RoundTrip first
  // suspends: the pool hands the connection out and calls RoundTrip with
  // nothing in between.
  //
  // The request: method; url (its scheme and host form ":scheme" and
  // ":authority" in HTTP/2, its RequestURI() the path); EffectiveHost();
  // header (hop-by-hop fields already removed by the transport when it
  // proxies); content_length: > 0 exact, -1 unknown, 0 no body (then body
  // is NoBody()); body, read to its end and closed, possibly after
  // RoundTrip returned; trailer: the names present when the head is sent
  // are announced, the values are read once the body has ended. req and its
  // body must stay valid until the response body ends (or RoundTrip fails).
  //
  // req.Context() bounds the whole exchange: when it ends before the head
  // arrived, RoundTrip fails with CancelError(ctx)-style errors (ctx.Err()
  // wrapped or as is); when it ends later, body reads fail. The exchange's
  // response body keeps the connection alive (holds a shared_ptr).
  //
  // Errors say what failed ("http: server closed connection before
  // response", "http: timeout awaiting response headers", "malformed
  // HTTP response ..."). When nothing of the request was written or the
  // peer sent nothing at all on a reused connection, wrap or return an
  // error for which IsRetryableConnError holds, so the transport may retry
  // on a fresh connection.
  virtual async::Task<Result<ResponsePtr>> RoundTrip(Request& req, const ExchangeOptions& opts) = 0;

  // Whether a new exchange may start on it now.
  virtual bool CanTakeRequest() const = 0;
  // Exchanges started and not yet ended (their bodies not finished).
  virtual int ActiveExchanges() const = 0;
  // Whether it will never take a request again.
  virtual bool Closed() const = 0;
  // Closes at once: exchanges in progress fail. Calls ConnClosed (once).
  virtual void Close() = 0;
  // Whether more than one exchange may run at once (HTTP/2).
  virtual bool Multiplexed() const { return false; }
  // Asked by the pool of a connection that has stayed idle a while: from
  // now until its next exchange, notice the server closing it (and close).
  // Connections that read on their own all the time need not.
  virtual void WatchWhileIdle() {}
  // The protocol spoken: "http/1.1", "h2", "h2c".
  virtual std::string_view Protocol() const = 0;
  // The TLS state of the connection, null when plain.
  virtual std::shared_ptr<const tls::ConnectionState> TlsState() const = 0;

  // Set by the pool once, before the first RoundTrip, with the pool's own
  // record of the connection, which PoolEntry gives back (so that the pool
  // need not look it up on every exchange) until the pool forgets it.
  void SetListener(std::weak_ptr<ClientConnListener> listener, void* entry = nullptr) {
    listener_ = std::move(listener);
    pool_entry_ = entry;
  }
  void* PoolEntry() const { return pool_entry_; }
  void ForgetPoolEntry() { pool_entry_ = nullptr; }

 protected:
  // For implementations: tell the pool (safe when it is gone).
  void NotifyAvailable() {
    if (auto l = listener_.lock()) l->ConnAvailable(*this);
  }
  void NotifyClosed() {
    if (auto l = listener_.lock()) l->ConnClosed(*this);
  }

 private:
  std::weak_ptr<ClientConnListener> listener_;
  void* pool_entry_ = nullptr;
};

using ClientConnPtr = std::shared_ptr<ClientConn>;

// A failure on a connection that may be retried on another one: the
// request never reached the server's application (nothing was written, or
// a reused connection was found closed before any response byte).
Error RetryableConnError(Error cause);
bool IsRetryableConnError(const Error& err);
// Whether a request may be sent again after its connection failed: no
// body, and a method without side effects or an idempotency key.
bool ReplayableRequest(const Request& req);
// A retryable failure before any byte of the request was written or any of
// its body read: the request may go again whatever its method and body.
Error UnsentConnError(Error cause);
bool IsUnsentConnError(const Error& err);

// What a protocol gets to set up a client connection.
struct ClientConnSetup {
  // Connected (and, for "h2", TLS-handshaken with ALPN "h2"), on the
  // calling coroutine's loop.
  net::ConnPtr conn;
  std::shared_ptr<const tls::ConnectionState> tls;
  // Bytes already read from conn that belong to the protocol; usually empty.
  std::string preread;
  // The transport's limits, for the protocol's own settings.
  std::size_t max_response_header_bytes = 1 << 20;
  // Zero: none. Idle connections are closed by the pool; a protocol may
  // use it for its own pings.
  async::Clock::duration idle_timeout{};
};

// Makes a client connection that speaks a protocol over setup.conn. Called
// on the connection's loop; may exchange the protocol's preface before
// returning (bounded by ctx: the dial's context).
using ClientProtocolFactory =
    std::function<async::Task<Result<ClientConnPtr>>(async::Ctx ctx, ClientConnSetup setup)>;

// Registers the factory of a protocol ("h2", "h2c"); later registrations
// replace earlier ones. Thread-safe. Registration from a static
// initialiser only works when the registering object file is linked in for
// another reason (static archives drop unreferenced members).
void RegisterClientProtocol(std::string_view protocol, ClientProtocolFactory factory);
// The registered factory, or an empty function.
ClientProtocolFactory FindClientProtocol(std::string_view protocol);

}  // namespace ferni::lib::http
