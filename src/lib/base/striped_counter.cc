/*
 * Each thread draws a ticket once and keeps ticket % kStripes for life, so a ninth thread shares
 * stripe 0.
 */
#include "lib/base/striped_counter.h"

namespace ferni::lib {

std::size_t StripedCounter::StripeIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return index;
}

}  // namespace ferni::lib
