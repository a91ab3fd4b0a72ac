/*
 * Serves the current time from a replaceable process-wide clock, held in an atomic pointer that
 * Now, Since and Until read on each call.
 */
#include "lib/time/clock.h"

#include <ctime>

namespace ferni::lib {

namespace {

const SystemClock system_clock;
std::atomic<const Clock*> default_clock{&system_clock};

}  // namespace

Time SystemClock::Now() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t.UTC();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

// The acquire load pairs with the exchange below, so a thread that sees a new clock also sees it
// fully constructed.
const Clock& DefaultClock() { return *default_clock.load(std::memory_order_acquire); }

const Clock* SetDefaultClock(const Clock* clock) {
  return default_clock.exchange(clock != nullptr ? clock : &system_clock, std::memory_order_acq_rel);
}

Time Now() { return DefaultClock().Now(); }
Duration Since(const Time& t) { return Now().Sub(t); }
Duration Until(const Time& t) { return t.Sub(Now()); }

}  // namespace ferni::lib
