/*
 * Runs the real exit sequence inside the test program, with a recorder in place of the final
 * process exit, and checks the codes, the log text and what is left behind. The last part of the
 * sequence runs in a task of its own, so a test waits on the recorder for a code before it looks
 * at what that task did. The run-once flag, the exit function and the callback counter are
 * process-wide: the fixture resets the flag and the counter, the recorder handles the function.
 */
#include "ferni/exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ferni/admin_route_test_support.h"
#include "ferni/admin_server.h"
#include "ferni/lifecycle.h"
#include "ferni/test_dirs.h"
#include "ferni/notify/notify.h"
#include "ferni/pidfile.h"
#include "lib/base/format.h"
#include "lib/log/test_util.h"

namespace ferni {
namespace {

using namespace std::chrono_literals;

// Static because the configuration loader makes the module instance, so a test has no object to
// ask; atomic because the callback does not run on the test's thread.
std::atomic<int>& exitCallbacks() {
  static std::atomic<int> n{0};
  return n;
}

// An app whose configuration registers an exit callback.
class ExitApp final : public Module, public Provisioner, public App {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<ExitApp>("exittest"); }
  Error Provision(Context& ctx) override {
    ctx.OnExit([](const lib::async::Ctx&) { ++exitCallbacks(); });
    return {};
  }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
};
FERNI_JSON_FIELDS(ExitApp);
FERNI_REGISTER_MODULE(ExitApp);

// Takes the place of the process exit and records the codes.
class ExitRecorder {
 public:
  ExitRecorder() {
    setProcessExitFunc([this](int code) {
      std::lock_guard lock(mu_);
      codes_.push_back(code);
      cv_.notify_all();
    });
  }
  ~ExitRecorder() {
    // A late exit must not end the test program.
    setProcessExitFunc([](int) {});
  }
  // The codes once there are n of them (fewer after a few seconds).
  std::vector<int> await(size_t n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before waiting, so a code recorded before this call
    // still counts.
    cv_.wait_for(lock, timeout, [&] { return codes_.size() >= n; });
    return codes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> codes_;
};

class ExitTest : public testing::IsolatedDirsTest {
 protected:
  void SetUp() override {
    IsolatedDirsTest::SetUp();
    // With the flag still set by an earlier test, exitProcess would return at once and no code
    // would arrive.
    resetExitForTesting();
    exitCallbacks() = 0;
  }
  void TearDown() override {
    resetExitForTesting();
    notify::SetGlobalStatus(nullptr);
    IsolatedDirsTest::TearDown();
  }
  std::string pidfile() const { return dir_ + "/ferni.pid"; }
  lib::log::Logger logger() { return lib::log::Logger(lib::log::NewTestCore(log_)); }
  std::string logged() { return log_->text(); }

  std::shared_ptr<lib::log::MemoryWriter> log_ = std::make_shared<lib::log::MemoryWriter>();
};

TEST_F(ExitTest, RunsOnceStoppingTheConfigurationBeforeItEnds) {
  ExitRecorder exits;
  ASSERT_FALSE(Load(R"({"admin":{"listen":"127.0.0.1:0"},"apps":{"exittest":{}}})", false));
  // Held across the exit so that the server's state can still be read afterwards.
  std::shared_ptr<AdminServer> admin = currentLocalAdminServer();
  ASSERT_TRUE(admin);
  ASSERT_FALSE(PIDFile(pidfile()));

  testing::RunOnRuntime(exitProcess(lib::async::Background(), logger()));
  EXPECT_TRUE(Exiting());
  EXPECT_FALSE(std::filesystem::exists(pidfile()));
  EXPECT_FALSE(ActiveContext().hasConfig());
  EXPECT_EQ(exitCallbacks(), 1);
  EXPECT_EQ(notify::LastStatus().State, notify::kStopPending);
  EXPECT_EQ(exits.await(1), std::vector<int>{0});
  EXPECT_TRUE(admin->server->ShuttingDown());  // stopped before the exit

  // A second request (a "/stop" racing an interrupt) does nothing.
  testing::RunOnRuntime(exitProcess(lib::async::Background(), logger()));
  // Waits for a second code that must not come: a passing run spends the full 300 ms here and gets
  // the one code back.
  EXPECT_EQ(exits.await(2, 300ms), std::vector<int>{0});
  EXPECT_EQ(exitCallbacks(), 1);

  const std::string log = logged();
  EXPECT_NE(log.find(R"("msg":"exiting; byeee!! 👋")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"shutdown complete","exit_code":0)"), std::string::npos) << log;
}

TEST_F(ExitTest, SignalsStartTheSequenceAndASecondInterruptForcesQuit) {
  ExitRecorder exits;
  ASSERT_FALSE(PIDFile(pidfile()));  // the path stays for the process: keep it valid
  TrapSignals();
  TrapSignals();  // once is enough; a second call changes nothing

  std::raise(SIGTERM);
  EXPECT_EQ(exits.await(1), std::vector<int>{0});

  // The SIGTERM has set the flag; without the reset exitProcess would return at once for the
  // SIGINT.
  resetExitForTesting();
  // The first sequence unlinked the file; with none to remove, the next one would end with 3
  // instead of 0.
  ASSERT_FALSE(PIDFile(pidfile()));
  std::raise(SIGINT);
  EXPECT_EQ(exits.await(2), (std::vector<int>{0, 0}));
  std::raise(SIGINT);
  EXPECT_EQ(exits.await(3), (std::vector<int>{0, 0, 2}));
}

TEST_F(ExitTest, APIDFileRemovedBySomeoneElseMakesTheExitUnclean) {
  ExitRecorder exits;
  ASSERT_FALSE(PIDFile(pidfile()));
  // The recorded path stays set, so the sequence still calls unlink, which fails and turns the
  // code into 3.
  std::filesystem::remove(pidfile());
  testing::RunOnRuntime(exitProcess(lib::async::Background(), logger()));
  EXPECT_EQ(exits.await(1), std::vector<int>{3});
  const std::string log = logged();
  EXPECT_NE(log.find(R"("msg":"cleaning up PID file:","pidfile":")" + pidfile()), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"unclean shutdown","exit_code":3)"), std::string::npos) << log;
}

}  // namespace
}  // namespace ferni
