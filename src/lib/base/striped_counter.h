// A count that threads on many processors change all the time and that is
// read now and then (requests in flight to a host, say): each thread adds on
// a cache line of its own, so that the processors do not pass one line back
// and forth on every change, and a read sums the lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ferni::lib {

class StripedCounter {
 public:
  static constexpr std::size_t kStripes = 8;

  // Adds delta; returns the calling thread's line after it (the sum of
  // what this thread added, give or take what another thread sharing its
  // line did).
  int64_t Add(int64_t delta) {
    return stripes_[StripeIndex()].v.fetch_add(delta, std::memory_order_relaxed) + delta;
  }
  // The total; approximate while other threads add.
  int64_t Load() const {
    int64_t total = 0;
    for (const Stripe& s : stripes_) total += s.v.load(std::memory_order_relaxed);
    return total;
  }

  // The calling thread's line: threads take lines in turn as they first count.
  static std::size_t StripeIndex();

 private:
  struct alignas(64) Stripe {
    std::atomic<int64_t> v{0};
  };
  Stripe stripes_[kStripes];
};

}  // namespace ferni::lib
