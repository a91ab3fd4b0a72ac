#include "morvane/async.h"

#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/log/plain_log.h"
#include "lib/time/clock.h"

namespace ferni::morvane {

namespace {

constexpr lib::Duration kMinute = lib::kMinute;
constexpr std::array<lib::Duration, 25> kRetryIntervals = {
    1 * kMinute,  2 * kMinute,  2 * kMinute,  5 * kMinute,  10 * kMinute, 10 * kMinute, 10 * kMinute,
    20 * kMinute, 20 * kMinute, 20 * kMinute, 20 * kMinute, 30 * kMinute, 30 * kMinute, 30 * kMinute,
    30 * kMinute, 30 * kMinute, 30 * kMinute, lib::kHour,   lib::kHour,   lib::kHour,   2 * lib::kHour,
    2 * lib::kHour, 3 * lib::kHour, 3 * lib::kHour, 6 * lib::kHour,
};

struct NoRetryPayload final : lib::ErrorPayload {};

bool isCancellation(const Error& err) {
  return lib::Is(err, lib::ErrCanceled()) || lib::Is(err, lib::ErrDeadlineExceeded());
}

// One job of the queue, with the runtime its submitter runs on.
struct NamedJob {
  lib::async::Runtime* rt;
  lib::log::Logger logger;
  std::string name;  // empty: never merged with another job
  std::function<Task<Error>()> job;
};

// At most kMaxConcurrentJobs jobs run at once; the others wait in order.
struct JobManager {
  static constexpr int kMaxConcurrentJobs = 1000;
  std::mutex mu;
  std::deque<NamedJob> queue;
  std::set<std::string, std::less<>> names;
  int active = 0;
};
JobManager& jobManager() {
  static JobManager* m = new JobManager;
  return *m;
}

Task<void> runJob(NamedJob job);

// Starts job on its runtime. When that runtime has stopped, the job is
// dropped and the next queued one tried; with none left the worker slot is
// given up. Never called with the manager's lock held: a spawned task may
// start running at once on this thread.
void startJob(NamedJob job) {
  JobManager& m = jobManager();
  for (;;) {
    lib::async::Runtime* rt = job.rt;
    std::string name = job.name;
    if (rt->Spawn(runJob(std::move(job)))) return;
    std::lock_guard lock(m.mu);
    if (!name.empty()) m.names.erase(name);
    if (m.queue.empty()) {
      m.active--;
      return;
    }
    job = std::move(m.queue.front());
    m.queue.pop_front();
  }
}

// Runs one job; afterwards (however it ended) releases its name and hands
// the worker slot to the next queued job.
Task<void> runJob(NamedJob job) {
  struct Finish {
    const std::string& name;
    ~Finish() {
      JobManager& m = jobManager();
      std::optional<NamedJob> next;
      {
        std::lock_guard lock(m.mu);
        if (!name.empty()) m.names.erase(name);
        if (m.queue.empty()) {
          m.active--;
          return;
        }
        next.emplace(std::move(m.queue.front()));
        m.queue.pop_front();
      }
      startJob(std::move(*next));
    }
  } finish{job.name};
  Error err;
  try {
    err = co_await job.job();
  } catch (const boost::system::system_error& e) {
    // Cancelled with its runtime: nothing went wrong.
    if (e.code() != boost::asio::error::operation_aborted)
      lib::log::PlainLog(lib::Sprintf("panic: certificate worker: %s", e.what()));
    co_return;
  } catch (const std::exception& e) {
    lib::log::PlainLog(lib::Sprintf("panic: certificate worker: %s", e.what()));
    co_return;
  }
  if (err) job.logger.Error("job failed", lib::log::Err(err));
}

}  // namespace

lib::Duration retryWait(int index) {
  if (index < 0) return lib::Duration();
  if (index >= static_cast<int>(kRetryIntervals.size())) return kRetryIntervals.back();
  return kRetryIntervals[index];
}

Error ErrNoRetry(Error err) {
  std::string text = err.message();
  return Error::WithPayload(std::move(text), NoRetryPayload{}, std::move(err));
}

bool IsNoRetry(const Error& err) { return lib::As<NoRetryPayload>(err) != nullptr; }

Task<Error> doWithRetry(Ctx ctx, lib::log::Logger logger, std::function<Task<Error>(Ctx)> op) {
  const lib::Time start = lib::Now();
  int index = -1;
  int attempts = 0;
  Error err;
  while (lib::Now().Sub(start) < kMaxRetryDuration) {
    if (index >= 0) {
      if (Error wait_err = co_await lib::async::Sleep(ctx, retryWait(index).ToChrono())) co_return wait_err;
    }
    err = co_await op(ctx);
    attempts++;
    if (!err) co_return Error();
    if (isCancellation(err) || IsNoRetry(err)) co_return err;
    if (index < static_cast<int>(kRetryIntervals.size()) - 1) index++;
    const lib::Duration elapsed = lib::Now().Sub(start);
    if (elapsed >= kMaxRetryDuration) {
      logger.Error("final attempt; giving up", lib::log::Err(err), lib::log::Int("attempt", attempts),
                   lib::log::Duration("elapsed", elapsed), lib::log::Duration("max_duration", kMaxRetryDuration));
      co_return err;
    }
    logger.Error("will retry", lib::log::Err(err), lib::log::Int("attempt", attempts),
                 lib::log::Duration("retrying_in", retryWait(index)), lib::log::Duration("elapsed", elapsed),
                 lib::log::Duration("max_duration", kMaxRetryDuration));
  }
  co_return err;
}

void submitJob(lib::async::Runtime& rt, lib::log::Logger logger, std::string name,
               std::function<Task<Error>()> job) {
  NamedJob named{&rt, std::move(logger), std::move(name), std::move(job)};
  JobManager& m = jobManager();
  {
    std::lock_guard lock(m.mu);
    if (!named.name.empty() && !m.names.insert(named.name).second) return;
    if (m.active >= JobManager::kMaxConcurrentJobs) {
      m.queue.push_back(std::move(named));
      return;
    }
    m.active++;
  }
  startJob(std::move(named));
}

}  // namespace ferni::morvane
