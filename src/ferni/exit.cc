#include "ferni/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ferni/admin_server.h"
#include "ferni/lifecycle.h"
#include "ferni/notify/notify.h"
#include "ferni/pidfile.h"
#include "ferni/process_runtime.h"
#include "lib/async/blocking.h"
#include "lib/log/field.h"
#include "morvane/storage_locks.h"

namespace ferni {

namespace log = lib::log;
using lib::async::Task;

namespace {

std::atomic<uint32_t> exit_started{0};

struct ExitFunc {
  std::mutex mu;
  std::function<void(int)> fn;
};
ExitFunc& exitFunc() {
  static ExitFunc* f = new ExitFunc;
  return *f;
}

// Stops the admin servers, remote first, and ends the process.
Task<void> finishExit(int code, int clean_code, log::Logger logger) {
  if (std::shared_ptr<AdminServer> remote = currentRemoteAdminServer()) {
    if (Error err = co_await stopAdminServer(remote)) {
      code = 3;
      logger.Error("failed to stop remote admin server gracefully", log::Err(err));
    }
  }
  if (std::shared_ptr<AdminServer> local = currentLocalAdminServer()) {
    if (Error err = co_await stopAdminServer(local)) {
      code = 3;
      logger.Error("failed to stop local admin server gracefully", log::Err(err));
    }
  }
  const bool clean = code == 0;
  if (clean) code = clean_code;
  logger = logger.With(log::Int("exit_code", code));
  if (clean) {
    logger.Info("shutdown complete");
  } else {
    logger.Error("unclean shutdown");
  }
  (void)logger.Sync();
  exitProcessNow(code);
}

}  // namespace

bool Exiting() { return exit_started.load() == 1; }

Task<void> exitProcess(lib::async::Ctx ctx, std::optional<log::Logger> given_logger, int initial_code) {
  uint32_t expected = 0;
  if (!exit_started.compare_exchange_strong(expected, 1)) co_return;
  (void)notify::Stopping();

  log::Logger logger = given_logger ? *given_logger : log::Log();
  logger.Warn("exiting; byeee!! 👋");
  int code = 0;

  // Taken before the stop, whose callbacks must still run.
  Context active = ActiveContext();
  co_await lib::async::RunBlocking([] { (void)Stop(); });
  co_await morvane::CleanUpOwnLocks(ctx, logger);

  if (std::string pidfile = pidFilePath(); !pidfile.empty()) {
    Error err = co_await lib::async::RunBlocking([&]() -> Error {
      if (::unlink(pidfile.c_str()) != 0) return lib::SysErrorFromErrno("remove", pidfile);
      return {};
    });
    if (err) {
      logger.Error("cleaning up PID file:", log::String("pidfile", pidfile), log::Err(err));
      code = 3;
    }
  }

  co_await lib::async::RunBlocking([&] { active.runExitFuncs(ctx); });

  if (!ProcessRuntime().Spawn(finishExit(code, initial_code, logger))) {
    // The runtime is gone, and the admin servers with it.
    if (code == 0) code = initial_code;
    logger.With(log::Int("exit_code", code)).Info("shutdown complete");
    exitProcessNow(code);
  }
}

Task<void> exitProcessFromSignal(std::string signal_name) {
  co_await exitProcess(lib::async::Background(), log::Log().With(log::String("signal", signal_name)));
}

void setProcessExitFunc(std::function<void(int code)> fn) {
  ExitFunc& f = exitFunc();
  std::lock_guard lock(f.mu);
  f.fn = std::move(fn);
}

// Present only in a profile-training build, which must write its profile
// before the fast exit below.
extern "C" void __gcov_dump(void) __attribute__((weak));

void exitProcessNow(int code) {
  std::function<void(int)> fn;
  {
    ExitFunc& f = exitFunc();
    std::lock_guard lock(f.mu);
    fn = f.fn;
  }
  if (fn) {
    fn(code);
    return;
  }
  // Other threads keep running until the end: exit at once, without the
  // destructors of static objects they may still use.
  (void)log::Log().Sync();
  std::fflush(nullptr);
  if (__gcov_dump) __gcov_dump();
  std::_Exit(code);
}

void resetExitForTesting() { exit_started.store(0); }

}  // namespace ferni
