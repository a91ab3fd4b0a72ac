#include "lib/http/client/pool.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "lib/async/with_ctx.h"

namespace ferni::lib::http {

namespace asio = boost::asio;

namespace detail {

using TimePoint = async::Clock::time_point;

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

std::atomic<uint64_t> next_pool_id{1};

// How long a connection stays idle before it is watched for the server
// closing it. Connections reused sooner (all of them, under load) cost no
// readiness registration per exchange.
constexpr async::Clock::duration kWatchIdleAfter = std::chrono::milliseconds(25);

}  // namespace

// What the shards of one pool share: the limits, the counts, and the
// per-host slots.
struct PoolShared {
  explicit PoolShared(PoolLimits l) : limits(l) {}

  // Takes a slot for key, or queues `requester` for the next free one and
  // asks the other shards to free an idle connection of the host.
  bool TryAcquire(const std::string& key, const std::shared_ptr<PoolShard>& requester);
  // Gives a slot back; it goes to the first queued shard, if any.
  void Release(const std::string& key);

  // The idle count of key over every loop (made on first use, kept while
  // the pool lives).
  std::shared_ptr<std::atomic<int>> HostIdle(const std::string& key);

  const PoolLimits limits;
  // Idle connections that have stayed idle a while (see PoolShard): under
  // load a connection is freed and taken again within microseconds, and
  // counting each of those here would bounce these lines between the loops.
  alignas(64) std::atomic<int> idle_total{0};
  alignas(64) std::atomic<int> open_total{0};

  struct HostSlots {
    int count = 0;
    std::deque<std::weak_ptr<PoolShard>> queue;
  };
  std::mutex mu;
  std::unordered_map<std::string, HostSlots, StringHash, std::equal_to<>> slots;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<int>>, StringHash, std::equal_to<>> host_idle;
  std::vector<std::weak_ptr<PoolShard>> shards;  // every shard, for freeing slots
};

class PoolShard final : public ClientConnListener, public std::enable_shared_from_this<PoolShard> {
 public:
  PoolShard(std::shared_ptr<PoolShared> shared, asio::any_io_executor ex)
      : shared_(std::move(shared)), limits_(shared_->limits), ex_(std::move(ex)), sweeper_(ex_), watcher_(ex_) {}

  const asio::any_io_executor& Executor() const { return ex_; }
  // This loop's idle connections not yet in the shared counts (from any thread).
  int UnpublishedIdle() const { return unpublished_.load(std::memory_order_relaxed); }

  async::Task<Result<ClientConnPtr>> Get(async::Ctx ctx, std::string_view key, const ConnPool::DialFunc& dial);
  ClientConnPtr TryGet(std::string_view key);
  void ConnAvailable(ClientConn& c) override;
  void ConnClosed(ClientConn& c) override;

  // On the shard's loop:
  void CloseIdle();
  void CloseOneIdle(const std::string& key);
  void SlotGranted(const std::string& key);
  void Shutdown();

 private:
  struct Waiter {
    asio::steady_timer* timer = nullptr;
    ClientConnPtr conn;
    bool slot = false;
    bool grace = false;  // waits for a connection only, not for a slot
  };
  struct Host {
    std::vector<ClientConn*> avail;  // most recently freed last; listed entries only
    int idle = 0;                    // on this loop
    int open = 0;                    // on this loop
    std::shared_ptr<std::atomic<int>> idle_all;  // on every loop: the per-host limit
    std::deque<Waiter*> waiters;
  };
  struct Entry {
    ClientConnPtr conn;
    const std::string* key = nullptr;
    Host* host = nullptr;
    TimePoint idle_since{};
    bool idle = false;
    bool published = false;  // idle, and counted in the shared counts
    bool listed = false;
    bool reserved = false;  // promised to a waiter that has not resumed yet
  };

  ClientConnPtr takeAvailable(Host& h);
  // The record of a connection this shard keeps, or null.
  static Entry* entryOf(const ClientConn& c) { return static_cast<Entry*>(c.PoolEntry()); }
  // Counts a connection of h as idle (on this loop only, at first) when
  // the limits allow it.
  bool keepIdle(Host& h);
  // Puts an idle connection in the shared counts; false when the limit on
  // idle connections in all is met (then it should close).
  bool publishIdle(Entry& e);
  // Stops counting e as idle; in_all: its place in its host's count over
  // every loop is still held (trimIdle takes it out first).
  void forgetIdle(Entry& e, bool in_all = true);
  bool acquireSlot(const std::string& key);
  void releaseSlot(const std::string& key);
  void setBusy(Entry& e);
  void closeConns(std::vector<ClientConnPtr> conns);
  void armSweeper(TimePoint when);
  void sweep();
  void armWatcher();
  void watchIdle();
  void trimIdle(TimePoint since);

  std::shared_ptr<PoolShared> shared_;
  const PoolLimits limits_;  // a copy: read per exchange, off the shared lines
  asio::any_io_executor ex_;
  std::unordered_map<std::string, Host, StringHash, std::equal_to<>> hosts_;
  std::unordered_map<ClientConn*, Entry> conns_;
  asio::steady_timer sweeper_;
  TimePoint sweep_at_ = TimePoint::max();
  asio::steady_timer watcher_;
  bool watcher_armed_ = false;
  bool shutdown_ = false;
  // Written by this loop only, on a line of its own.
  alignas(64) std::atomic<int> unpublished_{0};
};

bool PoolShared::TryAcquire(const std::string& key, const std::shared_ptr<PoolShard>& requester) {
  std::vector<std::shared_ptr<PoolShard>> others;
  {
    std::lock_guard lock(mu);
    HostSlots& s = slots[key];
    if (s.count < limits.max_conns_per_host) {
      ++s.count;
      return true;
    }
    s.queue.push_back(requester);
    for (const auto& w : shards)
      if (auto sh = w.lock(); sh && sh != requester) others.push_back(std::move(sh));
  }
  for (auto& sh : others) asio::post(sh->Executor(), [sh, key] { sh->CloseOneIdle(key); });
  return false;
}

void PoolShared::Release(const std::string& key) {
  std::shared_ptr<PoolShard> target;
  {
    std::lock_guard lock(mu);
    auto it = slots.find(key);
    if (it == slots.end()) return;
    HostSlots& s = it->second;
    while (!target && !s.queue.empty()) {
      target = s.queue.front().lock();
      s.queue.pop_front();
    }
    if (!target && --s.count <= 0) slots.erase(it);
  }
  if (target) asio::post(target->Executor(), [target, key] { target->SlotGranted(key); });
}

std::shared_ptr<std::atomic<int>> PoolShared::HostIdle(const std::string& key) {
  std::lock_guard lock(mu);
  auto& slot = host_idle[key];
  if (!slot) slot = std::make_shared<std::atomic<int>>(0);
  return slot;
}

bool PoolShard::acquireSlot(const std::string& key) {
  if (limits_.max_conns_per_host <= 0) return true;
  return shared_->TryAcquire(key, shared_from_this());
}

void PoolShard::releaseSlot(const std::string& key) {
  if (limits_.max_conns_per_host > 0) shared_->Release(key);
}

void PoolShard::setBusy(Entry& e) {
  if (!e.idle) return;
  forgetIdle(e);
}

bool PoolShard::keepIdle(Host& h) {
  const PoolLimits& l = limits_;
  if (l.max_idle_per_host <= 0) return false;
  if (l.max_idle_total > 0 &&
      shared_->idle_total.load(std::memory_order_relaxed) + UnpublishedIdle() >= l.max_idle_total)
    return false;
  // Both limits are held by the idle watch (publishIdle, trimIdle):
  // connections freed in a burst under load are taken again moments later,
  // and closing them at once would only mean dialing anew.
  ++h.idle;
  unpublished_.store(UnpublishedIdle() + 1, std::memory_order_relaxed);
  return true;
}

bool PoolShard::publishIdle(Entry& e) {
  const int most = limits_.max_idle_total;
  int all = shared_->idle_total.load(std::memory_order_relaxed);
  do {
    if (most > 0 && all >= most) return false;
  } while (!shared_->idle_total.compare_exchange_weak(all, all + 1, std::memory_order_relaxed));
  e.host->idle_all->fetch_add(1, std::memory_order_relaxed);
  unpublished_.store(UnpublishedIdle() - 1, std::memory_order_relaxed);
  e.published = true;
  return true;
}

void PoolShard::forgetIdle(Entry& e, bool in_all) {
  e.idle = false;
  --e.host->idle;
  if (!e.published) {
    unpublished_.store(UnpublishedIdle() - 1, std::memory_order_relaxed);
    return;
  }
  e.published = false;
  if (in_all) e.host->idle_all->fetch_sub(1, std::memory_order_relaxed);
  shared_->idle_total.fetch_sub(1, std::memory_order_relaxed);
}

ClientConnPtr PoolShard::takeAvailable(Host& h) {
  const auto timeout = limits_.idle_timeout;
  while (!h.avail.empty()) {
    Entry& e = *entryOf(*h.avail.back());
    if (e.reserved || e.conn->Closed() || !e.conn->CanTakeRequest()) {
      h.avail.pop_back();
      e.listed = false;
      continue;
    }
    // (Idle times are kept at the clock's tick: timeouts are counted in seconds.)
    if (e.idle && timeout > async::Clock::duration::zero() && async::CoarseNow() - e.idle_since >= timeout) {
      h.avail.pop_back();
      e.listed = false;
      ClientConnPtr stale = e.conn;
      stale->Close();
      continue;
    }
    if (!e.conn->Multiplexed()) {
      h.avail.pop_back();
      e.listed = false;
    }
    setBusy(e);
    return e.conn;
  }
  return nullptr;
}

ClientConnPtr PoolShard::TryGet(std::string_view key) {
  auto hit = hosts_.find(key);
  return hit == hosts_.end() ? nullptr : takeAvailable(hit->second);
}

async::Task<Result<ClientConnPtr>> PoolShard::Get(async::Ctx ctx, std::string_view key_view,
                                                 const ConnPool::DialFunc& dial) {
  auto self = shared_from_this();
  auto hit = hosts_.find(key_view);
  if (hit == hosts_.end()) {
    hit = hosts_.emplace(std::string(key_view), Host()).first;
    hit->second.idle_all = shared_->HostIdle(hit->first);
  }
  const std::string& key = hit->first;
  Host& h = hit->second;

  bool have_slot = false;
  bool graced = false;
  for (;;) {
    if (Error err = ctx.Err()) {
      if (have_slot) releaseSlot(key);
      co_return err;
    }
    // When this loop's connections to the host are all busy, one of them
    // may already have its answer waiting to be read: give them one turn
    // of the loop before dialing. In a burst that turn saves most of the
    // dials, and it costs a request no more than the turn.
    bool grace = false;
    if (!have_slot) {
      if (ClientConnPtr c = takeAvailable(h)) co_return c;
      grace = !graced && h.open > h.idle;
      graced = graced || grace;
      if (!grace) have_slot = acquireSlot(key);
    }
    if (have_slot) {
      Result<ClientConnPtr> made = co_await dial(ctx);
      if (!made.ok()) {
        releaseSlot(key);
        co_return made.error();
      }
      ClientConnPtr c = std::move(*made);
      if (shutdown_ || c->Closed()) {
        // Served once, outside the pool.
        releaseSlot(key);
        co_return c;
      }
      Entry& e = conns_[c.get()];
      e.conn = c;
      e.key = &key;
      e.host = &h;
      ++h.open;
      shared_->open_total.fetch_add(1, std::memory_order_relaxed);
      c->SetListener(weak_from_this(), &e);
      if (c->Multiplexed()) {
        // Others may share it at once.
        h.avail.push_back(c.get());
        e.listed = true;
      }
      co_return c;
    }

    // Wait for a connection of this loop or a slot (or, in the grace, for
    // a connection until the loop has polled once more).
    asio::steady_timer timer(ex_, grace ? async::Clock::now() : TimePoint::max());
    Waiter w;
    w.timer = &timer;
    w.grace = grace;
    h.waiters.push_back(&w);
    (void)co_await async::WithCtx(ctx, [&](auto token) { return timer.async_wait(asio::as_tuple(token)); });
    if (auto pos = std::find(h.waiters.begin(), h.waiters.end(), &w); pos != h.waiters.end()) h.waiters.erase(pos);
    if (w.conn) {
      if (Entry* e = entryOf(*w.conn)) e->reserved = false;
      if (Error err = ctx.Err()) {
        ConnAvailable(*w.conn);  // to the next one
        if (w.slot) releaseSlot(key);
        co_return err;
      }
      if (w.slot) releaseSlot(key);
      if (w.conn->CanTakeRequest()) co_return w.conn;
      continue;
    }
    have_slot = w.slot;
  }
}

void PoolShard::ConnAvailable(ClientConn& c) {
  Entry* found = entryOf(c);
  if (!found) return;
  Entry& e = *found;
  Host& h = *e.host;
  if (shutdown_) {
    if (c.ActiveExchanges() == 0) c.Close();
    return;
  }
  if (e.reserved || !c.CanTakeRequest()) return;
  // Waiters first: they queued before anyone who comes later.
  while (!h.waiters.empty()) {
    Waiter* w = h.waiters.front();
    h.waiters.pop_front();
    if (w->conn) continue;
    w->conn = e.conn;
    w->timer->cancel();
    setBusy(e);
    e.reserved = true;
    return;
  }
  if (c.ActiveExchanges() == 0 && !e.idle) {
    if (!keepIdle(h)) {
      c.Close();
      return;
    }
    const PoolLimits& l = limits_;
    e.idle = true;
    e.idle_since = async::CoarseNow();
    if (l.idle_timeout > async::Clock::duration::zero()) armSweeper(e.idle_since + l.idle_timeout);
    armWatcher();
  }
  if (!e.listed) {
    h.avail.push_back(&c);
    e.listed = true;
  }
}

void PoolShard::ConnClosed(ClientConn& c) {
  Entry* found = entryOf(c);
  if (!found) return;
  c.ForgetPoolEntry();
  if (found->listed) std::erase(found->host->avail, &c);
  Entry e = std::move(*found);
  conns_.erase(&c);
  if (e.idle) forgetIdle(e);
  --e.host->open;
  shared_->open_total.fetch_sub(1, std::memory_order_relaxed);
  releaseSlot(*e.key);
  // The connection is still inside its own Close(): let go of it later.
  asio::post(ex_, [conn = std::move(e.conn)] {});
}

void PoolShard::closeConns(std::vector<ClientConnPtr> conns) {
  for (auto& c : conns) c->Close();
}

void PoolShard::CloseIdle() {
  std::vector<ClientConnPtr> idle;
  for (auto& [raw, e] : conns_)
    if (e.idle) idle.push_back(e.conn);
  closeConns(std::move(idle));
}

void PoolShard::CloseOneIdle(const std::string& key) {
  auto hit = hosts_.find(key);
  if (hit == hosts_.end() || hit->second.idle == 0) return;
  for (auto& [raw, e] : conns_) {
    if (e.idle && e.host == &hit->second) {
      ClientConnPtr c = e.conn;
      c->Close();
      return;
    }
  }
}

void PoolShard::SlotGranted(const std::string& key) {
  auto hit = hosts_.find(key);
  if (!shutdown_ && hit != hosts_.end()) {
    for (Waiter* w : hit->second.waiters) {
      if (w->conn || w->slot || w->grace) continue;
      w->slot = true;
      w->timer->cancel();
      std::erase(hit->second.waiters, w);
      return;
    }
  }
  releaseSlot(key);
}

void PoolShard::Shutdown() {
  shutdown_ = true;
  sweeper_.cancel();
  watcher_.cancel();
  CloseIdle();
}

void PoolShard::armSweeper(TimePoint when) {
  if (when >= sweep_at_) return;
  sweep_at_ = when;
  sweeper_.expires_at(when);
  sweeper_.async_wait([weak = weak_from_this()](const async::ErrorCode& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

void PoolShard::sweep() {
  sweep_at_ = TimePoint::max();
  const auto timeout = limits_.idle_timeout;
  const TimePoint now = async::Clock::now();
  TimePoint next = TimePoint::max();
  std::vector<ClientConnPtr> expired;
  for (auto& [raw, e] : conns_) {
    if (!e.idle) continue;
    if (now - e.idle_since >= timeout) {
      expired.push_back(e.conn);
    } else {
      next = std::min(next, e.idle_since + timeout);
    }
  }
  closeConns(std::move(expired));
  // Sweeps at most eight times per timeout, however spread out the
  // connections' idle times are.
  if (next != TimePoint::max()) armSweeper(std::max(next, now + timeout / 8));
}

void PoolShard::armWatcher() {
  if (watcher_armed_ || shutdown_) return;
  watcher_armed_ = true;
  watcher_.expires_after(kWatchIdleAfter);
  watcher_.async_wait([weak = weak_from_this()](const async::ErrorCode& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watcher_armed_ = false;
    if (!ec) self->watchIdle();
  });
}

void PoolShard::watchIdle() {
  const TimePoint since = async::Clock::now() - kWatchIdleAfter;
  // Connections idle a while now count over every loop; past the limit in
  // all they close.
  std::vector<ClientConnPtr> surplus;
  for (auto& [raw, e] : conns_)
    if (e.idle && !e.published && !e.reserved && e.idle_since <= since && !publishIdle(e)) {
      forgetIdle(e);
      surplus.push_back(e.conn);
    }
  closeConns(std::move(surplus));
  trimIdle(since);
  bool younger = false;
  for (auto& [raw, e] : conns_) {
    if (!e.idle) continue;
    if (e.idle_since <= since) {
      e.conn->WatchWhileIdle();
    } else {
      younger = true;
    }
  }
  if (younger) armWatcher();
}

void PoolShard::trimIdle(TimePoint since) {
  // A host's idle connections over its limit (counted over every loop)
  // close once they have stayed idle a while: the least recently used of
  // this loop first.
  std::vector<ClientConnPtr> surplus;
  const int limit = limits_.max_idle_per_host;
  for (auto& [key, h] : hosts_) {
    for (auto it = h.avail.begin(); it != h.avail.end(); ++it) {
      Entry& e = *entryOf(**it);
      if (!e.idle || !e.published || e.reserved || e.idle_since > since) continue;
      // Other loops trim at the same time: each connection that goes takes
      // its place out of the shared count first, so that together they
      // close the surplus and no more.
      int all = h.idle_all->load(std::memory_order_relaxed);
      bool claimed = false;
      while (all > limit && !(claimed = h.idle_all->compare_exchange_weak(all, all - 1, std::memory_order_relaxed))) {
      }
      if (!claimed) break;
      forgetIdle(e, /*in_all=*/false);
      surplus.push_back(e.conn);
    }
  }
  closeConns(std::move(surplus));
}

}  // namespace detail

ConnPool::ConnPool(PoolLimits limits)
    : id_(detail::next_pool_id.fetch_add(1)), shared_(std::make_shared<detail::PoolShared>(limits)) {}

ConnPool::~ConnPool() {
  std::lock_guard lock(shards_mu_);
  for (auto& s : shards_) asio::post(s->Executor(), [s] { s->Shutdown(); });
}

const PoolLimits& ConnPool::Limits() const { return shared_->limits; }

detail::PoolShard& ConnPool::shardHere(const asio::any_io_executor& ex) {
  struct Cached {
    uint64_t pool = 0;
    const asio::execution_context* ctx = nullptr;
    detail::PoolShard* shard = nullptr;
  };
  thread_local Cached cache;
  const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
  if (cache.pool == id_ && cache.ctx == ctx) return *cache.shard;
  std::lock_guard lock(shards_mu_);
  detail::PoolShard* found = nullptr;
  for (auto& s : shards_) {
    if (&asio::query(s->Executor(), asio::execution::context) == ctx) {
      found = s.get();
      break;
    }
  }
  if (!found) {
    auto shard = std::make_shared<detail::PoolShard>(shared_, ex);
    {
      std::lock_guard shared_lock(shared_->mu);
      shared_->shards.push_back(shard);
    }
    shards_.push_back(shard);
    found = shard.get();
  }
  cache = Cached{id_, ctx, found};
  return *found;
}

ClientConnPtr ConnPool::TryGet(const asio::any_io_executor& ex, std::string_view key) {
  return shardHere(ex).TryGet(key);
}

async::Task<Result<ClientConnPtr>> ConnPool::Get(async::Ctx ctx, std::string_view key, const DialFunc& dial) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await shardHere(ex).Get(std::move(ctx), key, dial);
}

void ConnPool::CloseIdle() {
  std::lock_guard lock(shards_mu_);
  for (auto& s : shards_) asio::post(s->Executor(), [s] { s->CloseIdle(); });
}

std::size_t ConnPool::IdleCount() const {
  int n = shared_->idle_total.load();
  std::lock_guard lock(shards_mu_);
  for (const auto& s : shards_) n += s->UnpublishedIdle();
  return static_cast<std::size_t>(std::max(0, n));
}
std::size_t ConnPool::OpenCount() const { return static_cast<std::size_t>(std::max(0, shared_->open_total.load())); }

}  // namespace ferni::lib::http
