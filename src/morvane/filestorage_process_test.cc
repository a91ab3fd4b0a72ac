// Lock files shared by real processes: a holder killed without warning is
// taken over once its lock has gone stale, and not before.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "morvane/filestorage.h"
#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using ::ferni::morvane::testing::TaskRunner;
using std::chrono::steady_clock;

LockFileTimings ProcessTimings() {
  LockFileTimings t;
  t.refresh_interval = 200 * lib::kMillisecond;
  t.stale_after = lib::kSecond;
  t.poll_interval = 50 * lib::kMillisecond;
  t.unreadable_pause = 20 * lib::kMillisecond;
  return t;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// In the child: takes the lock, reports 'l' (or 'e') on fd, then keeps the
// lock fresh until killed.
[[noreturn]] void HoldLockForever(const std::string& root, int fd) {
  lib::async::Runtime runtime(lib::async::RuntimeOptions{.loops = 1, .blocking_threads = 2});
  FileStorage storage(root);
  storage.lock_timings = ProcessTimings();
  Error err = lib::async::SpawnFuture(runtime.LoopAt(0).Executor(), storage.Lock({}, "shared")).get();
  char report = err ? 'e' : 'l';
  if (::write(fd, &report, 1) != 1 || err) _exit(1);
  for (;;) ::pause();
}

// A second process, forked when the test program starts and still has a
// single thread (a child inherits no lock that another thread held). It
// waits for a storage root, then takes the lock "shared" there and keeps it
// until it is killed.
class LockHolderProcess : public ::testing::Environment {
 public:
  static LockHolderProcess* instance;

  void SetUp() override {
    if (ThreadCount() != 1) return;
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::string root;
      char c;
      while (::read(to_child[0], &c, 1) == 1 && c != '\n') root += c;
      if (root.empty()) _exit(0);  // the tests ended without needing it
      HoldLockForever(root, from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }

  void TearDown() override {
    Kill();
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }

  bool Started() const { return pid_ > 0; }

  // Has the child take the lock below root; true once it holds it.
  bool TakeLock(const std::string& root) {
    std::string line = root + "\n";
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    struct pollfd ready = {from_child_, POLLIN, 0};
    char report = 0;
    return ::poll(&ready, 1, 10'000) == 1 && ::read(from_child_, &report, 1) == 1 && report == 'l';
  }

  bool Kill() {
    if (pid_ <= 0) return false;
    bool killed = ::kill(pid_, SIGKILL) == 0 && ::waitpid(pid_, nullptr, 0) == pid_;
    pid_ = -1;
    return killed;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

LockHolderProcess* LockHolderProcess::instance = [] {
  auto* env = new LockHolderProcess;
  ::testing::AddGlobalTestEnvironment(env);
  return env;
}();

TEST(FileStorageProcessTest, KilledHolderIsTakenOverOnceStale) {
  LockHolderProcess& holder = *LockHolderProcess::instance;
  ASSERT_TRUE(holder.Started()) << "the test program had several threads at start: no second process";
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-proc-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  ASSERT_TRUE(holder.TakeLock(root)) << "the second process did not take the lock";

  {
    TaskRunner run;
    FileStorage storage(root);
    storage.lock_timings = ProcessTimings();

    // While the holder lives, its lock stays live well past the stale age.
    const auto live_until = steady_clock::now() + std::chrono::milliseconds(2500);
    while (steady_clock::now() < live_until) {
      Result<bool> took = run.Run(storage.TryLock({}, "shared"));
      ASSERT_TRUE(took.ok()) << took.error().message();
      ASSERT_FALSE(*took) << "took a lock that a live process holds";
    }

    ASSERT_TRUE(holder.Kill());
    const auto killed = steady_clock::now();
    auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Background(), std::chrono::seconds(10));
    Error err = run.Run(storage.Lock(ctx, "shared"));
    const auto waited = steady_clock::now() - killed;
    cancel();
    ASSERT_FALSE(err) << err.message();
    // Its last refresh was at most one interval before the kill.
    EXPECT_GE(waited, std::chrono::milliseconds(750));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_FALSE(run.Run(storage.Unlock({}, "shared")));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ferni::morvane
