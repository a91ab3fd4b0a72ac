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

// Sends req over a connection of pool for key (dial makes new ones), and
// again on a fresh one, up to three tries, when a connection failed before
// the request reached the server and req may be replayed. Decodes a gzip
// answer that xo asked for.
async::Task<Result<ResponsePtr>> PooledRoundTrip(ConnPool& pool, Request& req, std::string_view key,
                                                 const ConnPool::DialFunc& dial, const ExchangeOptions& xo);

}  // namespace ferni::lib::http
