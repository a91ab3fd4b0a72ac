/*
 * Turns transport settings into pool limits and per-exchange options, and decides around a pooled
 * exchange whether a failure may be retried and whether the response is gunzipped.
 */
#include "lib/http/client/pooled_round_trip.h"

#include "lib/http/client/client_gzip.h"
#include "lib/http/client/transport.h"

namespace ferni::lib::http {

namespace {
constexpr int kMaxAttempts = 3;
}  // namespace

PoolLimits TransportPoolLimits(bool disable_keep_alives, int max_idle_per_host, int max_idle_total,
                               int max_conns_per_host, Duration idle_timeout) {
  // Zero must become 2 here, because the pool keeps no idle connection for any limit of zero or
  // below.
  return PoolLimits{
      .max_idle_per_host = disable_keep_alives ? -1 : max_idle_per_host == 0 ? 2 : max_idle_per_host,
      .max_idle_total = max_idle_total,
      .max_conns_per_host = max_conns_per_host,
      .idle_timeout = idle_timeout.ToChrono(),
  };
}

ExchangeOptions TransportExchangeOptions(const Request& req, const ClientRequestOptions* opts,
                                         Duration response_header_timeout, Duration expect_continue_timeout,
                                         std::size_t max_response_header_bytes, bool disable_compression) {
  ExchangeOptions xo;
  xo.response_header_timeout = response_header_timeout.ToChrono();
  xo.expect_continue_timeout = expect_continue_timeout.ToChrono();
  xo.max_response_header_bytes = max_response_header_bytes ? max_response_header_bytes : 1 << 20;
  // Points into opts, which must therefore outlive the returned options.
  if (opts && opts->got_1xx) xo.got_1xx = &opts->got_1xx;
  // A caller that set Accept-Encoding itself gets the body undecoded, since FinishPooledResponse
  // goes by this same flag.
  xo.request_gzip = !disable_compression && req.method != "HEAD" && !req.header.Has("Accept-Encoding") &&
                    !req.header.Has("Range");
  return xo;
}

void FinishPooledResponse(Response& resp, const ExchangeOptions& xo) {
  if (xo.request_gzip) DecodeGzipResponse(resp);
}

bool RetryPooled(int attempt, const Error& err, const Request& req) {
  // With attempt at 3 the error stands; below that, a request not known to be unsent must also be
  // replayable.
  return attempt < kMaxAttempts && IsRetryableConnError(err) && (IsUnsentConnError(err) || ReplayableRequest(req));
}

// Taken by value, so the coroutine frame owns the error until the task is awaited.
async::Task<Result<ResponsePtr>> FailedRoundTrip(Error err) { co_return err; }

}  // namespace ferni::lib::http
