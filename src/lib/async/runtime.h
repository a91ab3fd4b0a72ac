// The runtime: N event loops, each an io_context run by its own thread, a pool
// of threads for blocking work, and the group of background tasks that
// shutdown cancels and waits for. A connection and what it owns stays on one
// loop for its whole life.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/async/asio.h"
#include "lib/async/blocking.h"
#include "lib/async/ctx.h"
#include "lib/async/spawn.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

class Runtime;

class Loop {
 public:
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  asio::io_context& IoContext() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  std::size_t Index() const { return index_; }
  Runtime& Owner() const { return owner_; }
  // Whether the calling thread is this loop's.
  bool IsCurrent() const { return Current() == this; }

  // Starts task on this loop as one of the runtime's background tasks.
  bool Spawn(Task<void> task);

  // The loop whose thread is calling, or nullptr on any other thread.
  static Loop* Current();

 private:
  friend class Runtime;
  Loop(Runtime& owner, std::size_t index);
  void Start();
  void Finish();  // stops the loop and joins its thread
  void Run();

  Runtime& owner_;
  const std::size_t index_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::thread thread_;
};

struct RuntimeOptions {
  std::size_t loops = 0;             // 0: one per usable processor
  std::size_t blocking_threads = 0;  // 0: twice the loops, at least 8
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stop() and Join().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t LoopCount() const { return loops_.size(); }
  Loop& LoopAt(std::size_t i) { return *loops_.at(i); }
  // The loops in turn, for spreading new work.
  Loop& NextLoop();

  // Starts task on the next loop as a background task. False once stopped.
  bool Spawn(Task<void> task);
  TaskGroup& Tasks() { return tasks_; }
  BlockingPool& Blocking() { return blocking_; }
  // Ends when Stop is called.
  const Ctx& Context() const { return ctx_; }

  // Ends Context() and cancels every background task; new ones are refused.
  // Any thread; idempotent.
  void Stop();
  // Waits for every background task to end, then refuses new ones, stops the
  // loops (what is still queued on them is dropped) and the blocking pool and
  // joins their threads. Never call it on one of this runtime's loops.
  // Idempotent.
  void Join();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  BlockingPool blocking_;
  TaskGroup tasks_;
  Ctx ctx_;
  CancelFunc stop_;
  std::mutex join_mu_;
  bool joined_ = false;
};

}  // namespace ferni::lib::async
