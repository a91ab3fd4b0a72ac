// Background certificate work: a process-wide queue of jobs run by a bounded
// number of workers, and the retry loop that repeats one obtain or renewal
// on a fixed schedule for up to 30 days.
#pragma once

#include <functional>
#include <string>

#include "lib/async/runtime.h"
#include "lib/log/logger.h"
#include "morvane/storage.h"

namespace ferni::morvane {

// The waits of the retry loop: index i is the wait before attempt i + 2;
// beyond the last one the last repeats.
lib::Duration retryWait(int index);
// How long the retry loop keeps trying, from its first attempt.
inline constexpr lib::Duration kMaxRetryDuration = 30 * 24 * lib::kHour;

// An error that ends the retry loop at once; its text and cause are err's.
Error ErrNoRetry(Error err);
bool IsNoRetry(const Error& err);

// Runs op until it succeeds, gives an ErrNoRetry or a cancellation, ctx
// ends, or 30 days have passed; gives its last error. Failures are logged
// ("will retry", "final attempt; giving up").
Task<Error> doWithRetry(Ctx ctx, lib::log::Logger logger, std::function<Task<Error>(Ctx)> op);

// Queues job on the process-wide job queue, whose workers run on rt. A job
// with a name is dropped while one of that name is queued or running. A
// job's error is logged on logger as "job failed".
void submitJob(lib::async::Runtime& rt, lib::log::Logger logger, std::string name, std::function<Task<Error>()> job);

}  // namespace ferni::morvane
