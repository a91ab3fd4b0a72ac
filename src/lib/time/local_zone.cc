#include "lib/time/local_zone.h"

#include <atomic>
#include <ctime>

namespace ferni::lib::time_internal {

namespace {

std::atomic<uint64_t> zone_generation{0};

// Loggers ask for the zone of the same second over and over; remember the
// last answer per thread.
struct Cache {
  uint64_t generation = ~uint64_t{0};
  int64_t unix_sec = 0;
  LocalZone zone;
};
thread_local Cache cache;

LocalZone lookup(int64_t unix_sec) {
  const auto t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (static_cast<int64_t>(t) != unix_sec || localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone != nullptr ? std::string_view(tm.tm_zone) : std::string_view()};
}

}  // namespace

LocalZone LocalZoneAt(int64_t unix_sec) {
  const uint64_t generation = zone_generation.load(std::memory_order_acquire);
  if (cache.generation == generation && cache.unix_sec == unix_sec) return cache.zone;
  const LocalZone zone = lookup(unix_sec);
  cache = {generation, unix_sec, zone};
  return zone;
}

void ReloadLocalZoneInfo() {
  tzset();
  zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace ferni::lib::time_internal
