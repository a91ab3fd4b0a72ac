// Opening stream connections for the client transport: host names are
// resolved without blocking the loop, and each address is tried in turn
// within the dial's context.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {

inline constexpr Duration kDefaultFallbackDelay = kMillisecond * 300;

struct DialerOptions {
  // Limit of one dial (resolution included); zero: only the context's.
  Duration timeout{};
  // Interval of TCP keep-alive probes; zero or below: no probes.
  Duration keep_alive{};
  // Local address to dial from: "ip" or "ip:port"; empty: any.
  std::string local_address;
  // Resolves host names instead of the system's resolver: given the
  // network ("tcp", "tcp4", "tcp6") and a host that is not an IP literal,
  // the IP addresses to try, in order. Its error fails the dial as
  // "dial <network>: <error>".
  std::function<async::Task<Result<std::vector<std::string>>>(async::Ctx ctx, std::string network,
                                                               std::string host)>
      lookup;
  // When a name resolves to addresses of both families: how long the
  // attempts on the first address's family run alone before the other
  // family's start alongside (the first to connect wins). Zero:
  // kDefaultFallbackDelay; negative: every address in turn, one at a time.
  Duration fallback_delay{};
};

// Dials `address` over `network` on the calling coroutine's loop: "tcp",
// "tcp4", "tcp6" with "host:port", or "unix" with a socket path ("@name"
// for an abstract socket). Errors read "dial tcp 127.0.0.1:1: connect:
// connection refused", "dial tcp: lookup x.invalid: no such host", "dial
// tcp 10.0.0.1:80: i/o timeout" (the latter wraps ErrDeadlineExceeded()).
// `options` must stay valid until the dial ends.
async::Task<Result<net::ConnPtr>> DialStream(async::Ctx ctx, std::string network, std::string address,
                                            const DialerOptions& options);


}  // namespace ferni::lib::http
