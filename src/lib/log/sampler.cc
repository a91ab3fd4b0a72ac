/*
 * Thins out repeated log entries: a core wrapped around another drops entries once too many with
 * the same level and message have come within one tick. Check does the counting and passes what
 * survives to the inner core's Check, while Write and Sync go straight through. Cores derived by
 * With use the same counter table, which threads update through atomics without a lock.
 */
#include <atomic>
#include <cstdint>

#include "lib/log/core.h"

namespace ferni::lib::log {
namespace {

constexpr size_t kLevels = 7;
constexpr size_t kCountersPerLevel = 4096;

// Counts entries since the start of the current tick.
struct Counter {
  std::atomic<int64_t> reset_at{0};  // nanoseconds since the epoch
  std::atomic<uint64_t> count{0};

  uint64_t incCheckReset(int64_t now, int64_t tick) {
    const int64_t reset_after = reset_at.load();
    // Still inside the tick. With a tick of 50, an entry at 100 sets reset_at to 150; one at 149
    // then counts as 2, and one at 150 starts over at 1.
    if (reset_after > now) return count.fetch_add(1) + 1;
    count.store(1);
    int64_t expected = reset_after;
    // Another thread that reset the counter first wins; this entry counts
    // in its tick.
    if (!reset_at.compare_exchange_strong(expected, now + tick)) return count.fetch_add(1) + 1;
    return 1;
  }
};

struct Counters {
  Counter counters[kLevels][kCountersPerLevel];

  Counter& of(Level level, std::string_view message) {
    // FNV-1a
    uint32_t h = 2166136261u;
    for (char c : message) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
    // Level -1 lands in row 0 and level 5 in row 6, the last, so Check tests the range before
    // calling. Messages whose hashes agree modulo 4096 share a counter.
    return counters[static_cast<size_t>(static_cast<int>(level) + 1)][h % kCountersPerLevel];
  }
};

class Sampler final : public Core {
 public:
  Sampler(CorePtr inner, std::shared_ptr<Counters> counts, lib::Duration tick, int first, int thereafter)
      : inner_(std::move(inner)),
        counts_(std::move(counts)),
        tick_(tick.Nanoseconds()),
        first_(first < 0 ? 0 : static_cast<uint64_t>(first)),
        thereafter_(thereafter < 0 ? 0 : static_cast<uint64_t>(thereafter)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }

  CorePtr With(std::span<const Field> fields) const override {
    // Derived loggers share the counts: sampling is per log, not per logger.
    return std::make_shared<Sampler>(inner_->With(fields), counts_, lib::Duration(tick_), static_cast<int>(first_),
                                     static_cast<int>(thereafter_));
  }

  void Check(const Entry& entry, CheckedEntry& ce) const override {
    if (!Enabled(entry.level)) return;
    if (entry.level >= kMinLevel && entry.level <= kMaxLevel) {
      const uint64_t n = counts_->of(entry.level, entry.message).incCheckReset(entry.time.UnixNano(), tick_);
      // With first 2 and thereafter 3, entries 1, 2, 5 and 8 pass while 3, 4, 6 and 7 are dropped.
      // A thereafter of zero drops all past first_; testing it first avoids a division by zero.
      if (n > first_ && (thereafter_ == 0 || (n - first_) % thereafter_ != 0)) return;
    }
    inner_->Check(entry, ce);
  }

  lib::Error Write(const Entry& entry, std::span<const Field> fields) const override {
    return inner_->Write(entry, fields);
  }
  lib::Error Sync() const override { return inner_->Sync(); }

 private:
  CorePtr inner_;
  std::shared_ptr<Counters> counts_;
  int64_t tick_;
  uint64_t first_;
  uint64_t thereafter_;
};

}  // namespace

CorePtr NewSampler(CorePtr inner, lib::Duration tick, int first, int thereafter) {
  return std::make_shared<Sampler>(std::move(inner), std::make_shared<Counters>(), tick, first, thereafter);
}

}  // namespace ferni::lib::log
