// Where the current time comes from. Code that reads the time through Now()
// can be tested against a ManualClock put in place with ScopedDefaultClock.
#pragma once

#include <atomic>
#include <mutex>

#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni::lib {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant, shown in UTC.
  virtual Time Now() const = 0;
};

// The operating system's wall clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// A clock that moves only when told to; safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(0)) : now_(start.UTC()) {}

  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// The process-wide clock: the system clock unless replaced. Reading it is
// one atomic load.
const Clock& DefaultClock();
// Replaces the process-wide clock (nullptr restores the system clock) and
// returns the one it replaces. The clock must outlive its use.
const Clock* SetDefaultClock(const Clock* clock);

// DefaultClock().Now() and the spans measured against it.
Time Now();
Duration Since(const Time& t);
Duration Until(const Time& t);

// Puts a clock in place for the life of a scope and restores the previous
// one afterwards.
class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(const Clock& clock) : previous_(SetDefaultClock(&clock)) {}
  ~ScopedDefaultClock() { SetDefaultClock(previous_); }
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace ferni::lib
