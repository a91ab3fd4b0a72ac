// What the client transports (TCP and HTTP/3) share around their pools:
// the limits from their settings, the exchange's options, and sending a
// request over a pooled connection with retries where it is safe.
#pragma once

#include <string_view>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_conn.h"
#include "lib/http/client/pool.h"
#include "lib/http/client/transport.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {

// max_idle_per_host zero: 2; disable_keep_alives keeps none.
PoolLimits TransportPoolLimits(bool disable_keep_alives, int max_idle_per_host, int max_idle_total,
                               int max_conns_per_host, Duration idle_timeout);

// The exchange options every request of a transport gets (the hook for
// informational responses from the request's options, opts, when it has any).
ExchangeOptions TransportExchangeOptions(const Request& req, const ClientRequestOptions* opts,
                                         Duration response_header_timeout, Duration expect_continue_timeout,
                                         std::size_t max_response_header_bytes, bool disable_compression);

// A pooled round trip's answer made ready for the caller (a gzip answer
// that xo asked for is decoded).
void FinishPooledResponse(Response& resp, const ExchangeOptions& xo);
// Whether a round trip that failed with err at the given try goes again.
bool RetryPooled(int attempt, const Error& err, const Request& req);

// Sends req over a connection of pool for target's key (target dials new
// ones), and again on a fresh one, up to three tries, when a connection
// failed before the request reached the server and req may be replayed.
// Decodes a gzip answer that xo asked for. The round trip's frame owns
// target, so a transport can hand over its route without a frame of its own.
// Target has `std::string_view key() const` and
// `async::Task<Result<ClientConnPtr>> Dial(async::Ctx)`.
template <class Target>
async::Task<Result<ResponsePtr>> PooledRoundTrip(ConnPool& pool, Request& req, Target target, ExchangeOptions xo) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (int attempt = 1;; ++attempt) {
    // An idle connection is taken without a coroutine of the pool's.
    Result<ClientConnPtr> conn = pool.TryGet(ex, target.key());
    if (!*conn) {
      const ConnPool::DialFunc dial = [&target](async::Ctx c) { return target.Dial(std::move(c)); };
      conn = co_await pool.Get(req.Context(), target.key(), dial);
    }
    if (!conn.ok()) co_return conn.error();
    Result<ResponsePtr> resp = co_await (*conn)->RoundTrip(req, xo);
    if (resp.ok()) {
      FinishPooledResponse(**resp, xo);
      co_return resp;
    }
    if (!RetryPooled(attempt, resp.error(), req)) co_return resp.error();
  }
}

// For a transport that fails before any round trip: err, as a round trip's.
async::Task<Result<ResponsePtr>> FailedRoundTrip(Error err);

}  // namespace ferni::lib::http
