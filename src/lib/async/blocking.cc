/*
 * Runs blocking jobs on a fixed set of threads and resumes the awaiting coroutine on its own
 * executor. RunErased suspends the caller and wraps the job and completion handler in a
 * BlockingJob; Enqueue queues it under mu, a worker runs it, and RunAndFinish posts the handler
 * back. Once Stop has begun, queued jobs are still drained and new ones run on the calling thread.
 */
#include "lib/async/blocking.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/async/asio.h"

namespace ferni::lib::async {
namespace detail {

struct BlockingJob {
  template <class Handler>
  BlockingJob(JobRef j, Handler&& h)
      : job(j),
        executor(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  JobRef job;
  // Must stay declared before handler: members initialize in declaration order, and the executor
  // has to be read from h before h is moved from. Tracked work keeps the loop running while the
  // job is away.
  asio::any_io_executor executor;  // the caller's loop, with work tracked
  // Only ever move-constructed: this Asio release's type-erased handler
  // recurses forever on move assignment.
  asio::any_completion_handler<void()> handler;
};

struct BlockingPoolState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::unique_ptr<BlockingJob>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  static void RunAndFinish(std::unique_ptr<BlockingJob> j) {
    j->job.call(j->job.target);
    // Copied out first because the post below moves j into the lambda.
    asio::any_io_executor ex = j->executor;
    asio::post(ex, [j = std::move(j)]() mutable {
      auto handler = std::move(j->handler);
      j.reset();
      std::move(handler)();
    });
  }

  void Work() {
    for (;;) {
      std::unique_ptr<BlockingJob> j;
      {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return stopping || !queue.empty(); });
        // An empty queue here means stopping is set, so workers leave only after draining it.
        if (queue.empty()) return;
        j = std::move(queue.front());
        queue.pop_front();
      }
      RunAndFinish(std::move(j));
    }
  }

  void Enqueue(std::unique_ptr<BlockingJob> j) {
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        queue.push_back(std::move(j));
        ready.notify_one();
        return;
      }
    }
    // Runs after the lock is released, since a job that enqueues another would otherwise deadlock
    // on mu.
    RunAndFinish(std::move(j));
  }
};

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_unique<detail::BlockingPoolState>()) {
  // With no worker, queued jobs would wait forever.
  if (threads == 0) threads = 1;
  state_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) state_->threads.emplace_back([s = state_.get()] { s->Work(); });
}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  for (std::thread& t : state_->threads) {
    // Skips threads joined by an earlier Stop, as when the destructor follows an explicit call.
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // stopped by its own job
    else t.join();
  }
}

std::size_t BlockingPool::Threads() const { return state_->threads.size(); }

Task<void> BlockingPool::RunErased(detail::JobRef job) {
  detail::BlockingPoolState* state = state_.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [state, job](auto handler) { state->Enqueue(std::make_unique<detail::BlockingJob>(job, std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace ferni::lib::async
