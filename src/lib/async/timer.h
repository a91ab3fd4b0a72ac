// Waiting for time to pass, cut short when a ctx ends.
#pragma once

#include "lib/async/ctx.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

// Empty after d has passed; CancelError(ctx) when ctx ends first.
Task<Error> Sleep(Ctx ctx, Clock::duration d);

// Ticks every period, for maintenance loops:
//   Ticker tick(std::chrono::minutes(1));
//   while (!co_await tick.Next(ctx)) DoMaintenance();
// Ticks missed while the owner was busy are dropped, not queued.
class Ticker {
 public:
  // The first tick comes one period from now. The period must be positive.
  explicit Ticker(Clock::duration period);
  // Waits for the next tick: empty then, CancelError(ctx) when ctx ends first.
  Task<Error> Next(Ctx ctx);
  // Changes the period; the next tick comes one new period from now.
  void Reset(Clock::duration period);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace ferni::lib::async
