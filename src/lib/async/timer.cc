/*
 * Suspends a coroutine until a deadline passes or its ctx ends. Sleep and Ticker::Next share one
 * wait on an absolute time point; the ticker carries its next deadline from call to call, and a
 * cancelled wait leaves it unchanged.
 */
#include "lib/async/timer.h"

#include <cstdio>
#include <cstdlib>

#include "lib/async/with_ctx.h"

namespace ferni::lib::async {
namespace {

// t + d, saturating instead of overflowing (d >= 0).
Clock::time_point Add(Clock::time_point t, Clock::duration d) {
  // Comparing d with the room left avoids computing a sum that overflows.
  return d >= Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
}

Clock::time_point After(Clock::duration d) { return Add(Clock::now(), d < Clock::duration::zero() ? Clock::duration::zero() : d); }

Task<Error> SleepUntil(Ctx ctx, Clock::time_point until) {
  if (Error err = ctx.Err()) co_return err;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto [ec] = co_await WithCtx(ctx, [&](auto token) { return timer.async_wait(asio::as_tuple(token)); });
  if (ec) co_return CancelError(ctx);
  co_return Error();
}

}  // namespace

Task<Error> Sleep(Ctx ctx, Clock::duration d) { return SleepUntil(std::move(ctx), After(d)); }

Ticker::Ticker(Clock::duration period) { Reset(period); }

void Ticker::Reset(Clock::duration period) {
  if (period <= Clock::duration::zero()) {
    std::fprintf(stderr, "Ticker: the period must be positive\n");
    std::abort();
  }
  period_ = period;
  next_ = After(period);
}

Task<Error> Ticker::Next(Ctx ctx) {
  if (Error err = co_await SleepUntil(ctx, next_)) co_return err;
  next_ = Add(next_, period_);
  // With a 10 ms period, a tick due at 100 but taken at 125 moves next_ to 110, already past, so
  // it restarts at 135.
  if (next_ <= Clock::now()) next_ = After(period_);
  co_return Error();
}

}  // namespace ferni::lib::async
