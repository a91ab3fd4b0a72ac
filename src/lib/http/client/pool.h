// The client transport's connection pool. Connections stay on the loop
// that dialed them, so the pool keeps one shard per loop: a request takes
// (or dials) a connection on its own loop, and nothing on the request path
// takes a lock. Only the per-host limits span the loops: the connection
// limit's counts sit behind one mutex, taken when a connection opens or
// closes (never per request), and only when a limit is set. The idle
// limits are shared counts (one per host, one in all) of the connections
// that have stayed idle a short while: a burst freed under load is taken
// again at once, so a freed connection counts on its own loop only at
// first, and the least recently used over a limit close once they have
// stayed idle that while. The connection freed last goes out first.
//
// A request that finds every connection of its loop to the host busy
// waits one turn of the loop for one of them before it dials: under load
// an answer is often already waiting to be read. One that may not open a
// connection waits in its loop's queue for the host; a connection freed on
// that loop, or a slot freed anywhere, goes to the first waiter.
// Connections of another loop cannot serve it, so while it waits, the
// other loops close one idle connection of the host each to free a slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_conn.h"

namespace ferni::lib::http {

struct PoolLimits {
  // Idle connections kept per host, over every loop (more close once idle
  // a short while); below zero: none (every connection closes after its
  // exchange).
  int max_idle_per_host = 2;
  // Idle connections kept in all; zero: no limit.
  int max_idle_total = 100;
  // Connections per host (dialing, active and idle, all loops); zero: no limit.
  int max_conns_per_host = 0;
  // How long an idle connection is kept; zero: no limit.
  async::Clock::duration idle_timeout = std::chrono::seconds(90);
};

namespace detail {
class PoolShard;
struct PoolShared;
}  // namespace detail

class ConnPool {
 public:
  // Makes a new connection on the calling loop.
  using DialFunc = std::function<async::Task<Result<ClientConnPtr>>(async::Ctx ctx)>;

  explicit ConnPool(PoolLimits limits);
  // Closes the idle connections (on their loops); busy ones close when
  // their exchanges end.
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // A connection for `key` (which names the origin, the proxy and the
  // settings that make two connections interchangeable) on the calling
  // coroutine's loop, ready for one RoundTrip right away: an available
  // pooled one, else one that comes free within a turn of the loop when
  // all of the loop's are busy, else a new one from dial when the limits
  // allow, else the first to come free. CancelError(ctx) when ctx ends
  // first.
  async::Task<Result<ClientConnPtr>> Get(async::Ctx ctx, std::string_view key, const DialFunc& dial);
  // The available pooled connection Get would hand out first, on the loop
  // of ex, without suspending; null when there is none (then Get waits or
  // dials).
  ClientConnPtr TryGet(const boost::asio::any_io_executor& ex, std::string_view key);

  // Closes every idle connection, on every loop (from any thread).
  void CloseIdle();

  const PoolLimits& Limits() const;
  // Counts over every loop, for tests and metrics (approximate while
  // connections come and go).
  std::size_t IdleCount() const;
  std::size_t OpenCount() const;

 private:
  detail::PoolShard& shardHere(const boost::asio::any_io_executor& ex);

  const uint64_t id_;
  // What the shards share; it outlives the pool while they do.
  std::shared_ptr<detail::PoolShared> shared_;
  mutable std::mutex shards_mu_;
  std::vector<std::shared_ptr<detail::PoolShard>> shards_;
};

}  // namespace ferni::lib::http
