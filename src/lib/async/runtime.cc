#include "lib/async/runtime.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "lib/async/limits.h"

namespace ferni::lib::async {
namespace {

thread_local Loop* current_loop = nullptr;

[[noreturn]] void Die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::size_t LoopsFor(const RuntimeOptions& o) {
  return o.loops ? o.loops : static_cast<std::size_t>(UsableCpus());
}

std::size_t BlockingThreadsFor(const RuntimeOptions& o) {
  return o.blocking_threads ? o.blocking_threads : std::max<std::size_t>(8, 2 * LoopsFor(o));
}

}  // namespace

// One thread runs each loop, and a socket is only ever worked on by its own
// loop's thread (others post to it), so the per-socket locks of the loop's
// reactor guard nothing: they are left out. Posting, timers and registering
// sockets keep their locks, since other threads do those.
Loop::Loop(Runtime& owner, std::size_t index)
    : owner_(owner), index_(index), io_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}

Loop::~Loop() { Finish(); }

void Loop::Start() {
  keep_running_.emplace(io_.get_executor());
  thread_ = std::thread([this] { Run(); });
}

void Loop::Run() {
  current_loop = this;
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      ReportUnhandledException(std::current_exception());
    }
  }
  current_loop = nullptr;
}

void Loop::Finish() {
  keep_running_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

bool Loop::Spawn(Task<void> task) { return owner_.Tasks().Spawn(Executor(), std::move(task)); }

Loop* Loop::Current() { return current_loop; }

Runtime::Runtime(RuntimeOptions options) : blocking_(BlockingThreadsFor(options)) {
  // A write to a peer that has gone fails with EPIPE instead of ending the
  // process: sendfile and splice have no MSG_NOSIGNAL to ask for that.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t n = LoopsFor(options);
  loops_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::unique_ptr<Loop>(new Loop(*this, i)));
  for (auto& loop : loops_) loop->Start();
  std::tie(ctx_, stop_) = WithCancel(Background());
}

Runtime::~Runtime() {
  Stop();
  Join();
}

Loop& Runtime::NextLoop() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

bool Runtime::Spawn(Task<void> task) { return NextLoop().Spawn(std::move(task)); }

void Runtime::Stop() {
  stop_();
  tasks_.Close();
}

void Runtime::Join() {
  Loop* here = Loop::Current();
  if (here && &here->Owner() == this) Die("Runtime::Join called on one of the runtime's own loops");
  std::lock_guard lock(join_mu_);
  if (joined_) return;
  tasks_.WaitBlocking();
  tasks_.Close();  // nothing could run them any more
  blocking_.Stop();
  for (auto& loop : loops_) loop->Finish();
  joined_ = true;
}

BlockingPool& CurrentBlockingPool() {
  Loop* loop = Loop::Current();
  if (!loop) Die("RunBlocking must be awaited on a runtime loop");
  return loop->Owner().Blocking();
}

}  // namespace ferni::lib::async
