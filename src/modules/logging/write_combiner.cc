#include "modules/logging/write_combiner.h"

#include <utility>

#include "lib/async/runtime.h"

namespace ferni::logging {

struct WriteCombiner::State {
  std::mutex mu;
  std::condition_variable drained;
  // A write is in progress, or one is owed to the queue (deferred).
  bool busy = false;
  // The queue waits for a loop's deferred flush; anyone may take it over.
  bool deferred = false;
  // The owner is gone: nothing is written any more.
  bool dead = false;
  std::string queued;
  std::vector<uint32_t> queued_entries;
  // The batch being written; swapped with the queue so both keep capacity.
  std::string batch;
  std::vector<uint32_t> batch_entries;
  // A failure no caller was waiting for.
  lib::Error unreported;

  // With mu held and busy set by the caller: writes the queue until it is
  // empty, then lets go of busy. Returns the first failure.
  lib::Error drain(std::unique_lock<std::mutex>& lock, const WriteFunc& write) {
    lib::Error err;
    while (!queued.empty() && !dead) {
      batch.swap(queued);
      batch_entries.swap(queued_entries);
      queued.clear();
      queued_entries.clear();
      drained.notify_all();
      lock.unlock();
      lib::Error batch_err = write(batch, batch_entries);
      if (!err) err = std::move(batch_err);
      lock.lock();
    }
    queued.clear();
    queued_entries.clear();
    busy = false;
    drained.notify_all();
    return err;
  }

  // With mu held: takes over a deferred queue, or waits for the writer at
  // work, then writes what is left.
  lib::Error flushLocked(std::unique_lock<std::mutex>& lock, const WriteFunc& write) {
    drained.wait(lock, [&] { return !busy || deferred; });
    deferred = false;
    if (queued.empty()) {
      busy = false;
      drained.notify_all();
      return {};
    }
    busy = true;
    return drain(lock, write);
  }
};

// The loop's task that writes a deferred queue. Dropped unrun (its loop
// stopped), it writes the queue where it is dropped, so nothing is lost.
struct WriteCombiner::DeferredFlush {
  std::shared_ptr<State> st;
  WriteFunc write;

  DeferredFlush(std::shared_ptr<State> s, WriteFunc w) : st(std::move(s)), write(std::move(w)) {}
  DeferredFlush(DeferredFlush&&) noexcept = default;
  DeferredFlush& operator=(DeferredFlush&&) = delete;
  ~DeferredFlush() {
    if (st) run();
  }

  void operator()() {
    if (st) run();
    st.reset();
  }

  void run() {
    std::unique_lock lock(st->mu);
    // Taken over by a flush, a sync or an overflowing queue.
    if (!st->deferred || st->dead) return;
    st->deferred = false;
    lib::Error err = st->drain(lock, write);
    if (err && !st->unreported) st->unreported = std::move(err);
  }
};

WriteCombiner::WriteCombiner() : st_(std::make_shared<State>()) {}

WriteCombiner::~WriteCombiner() {
  std::lock_guard lock(st_->mu);
  st_->dead = true;
}

lib::Error WriteCombiner::Write(std::string_view entry, const WriteFunc& write) {
  State& s = *st_;
  std::unique_lock lock(s.mu);
  if (s.dead) return {};
  lib::Error earlier = std::exchange(s.unreported, lib::Error());
  if (s.busy && s.queued.size() + entry.size() > kMaxQueued) {
    if (s.deferred) {
      // Waiting here could wait for this very thread's loop: write now.
      s.deferred = false;
      s.queued.append(entry);
      s.queued_entries.push_back(static_cast<uint32_t>(entry.size()));
      lib::Error err = s.drain(lock, write);
      return err ? err : earlier;
    }
    s.drained.wait(lock, [&] { return !s.busy || s.deferred || s.queued.size() + entry.size() <= kMaxQueued; });
  }
  if (s.busy) {
    s.queued.append(entry);
    s.queued_entries.push_back(static_cast<uint32_t>(entry.size()));
    return earlier;
  }
  if (lib::async::Loop* loop = lib::async::Loop::Current()) {
    s.busy = true;
    s.deferred = true;
    s.queued.append(entry);
    s.queued_entries.push_back(static_cast<uint32_t>(entry.size()));
    lock.unlock();
    boost::asio::post(loop->IoContext(), DeferredFlush(st_, write));
    return earlier;
  }
  s.busy = true;
  lock.unlock();
  const uint32_t own = static_cast<uint32_t>(entry.size());
  lib::Error err = write(entry, std::span<const uint32_t>(&own, 1));
  lock.lock();
  lib::Error rest = s.drain(lock, write);
  if (!err) err = std::move(rest);
  return err ? err : earlier;
}

lib::Error WriteCombiner::Flush(const WriteFunc& write) {
  std::unique_lock lock(st_->mu);
  if (st_->dead) return {};
  lib::Error err = st_->flushLocked(lock, write);
  lib::Error earlier = std::exchange(st_->unreported, lib::Error());
  return err ? err : earlier;
}

void WriteCombiner::Shutdown(const WriteFunc& write) {
  std::unique_lock lock(st_->mu);
  if (st_->dead) return;
  (void)st_->flushLocked(lock, write);
  st_->dead = true;
}

}  // namespace ferni::logging
